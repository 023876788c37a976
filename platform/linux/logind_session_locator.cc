// The desktop session as systemd-logind records it (sd-login reads logind's state under
// /run/systemd; no bus connection is needed).
#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/login_records.h"
#include "platform/linux/user_runtime.h"
#include "platform/linux/wayland_display.h"
#include "platform/user_session.h"

namespace tally::platform {
namespace {

// A string sd-login allocated: taken over and freed.
std::string Take(char* s) {
  // A null pointer, as when sd-login gave no value, yields an empty string; freeing null does
  // nothing.
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

std::string SessionText(const std::string& session, int (*get)(const char*, char**)) {
  char* value = nullptr;
  // A negative return from the getter yields an empty string, the form LoginSession uses for a
  // field left out.
  return get(session.c_str(), &value) >= 0 ? Take(value) : std::string();
}

class SdLoginRecords : public LoginRecords {
 public:
  bool Booted() const override { return sd_booted() > 0; }

  Result<std::vector<std::string>> SessionIds() const override {
    char** ids = nullptr;
    // On success the count is returned along with an allocated array of allocated strings; each
    // string is taken and freed, then the array itself.
    int count = sd_get_sessions(&ids);
    if (count < 0) {
      // sd-login returns negative errno values, so -count serves as both the text's errno and the
      // error code.
      return MakeError(fmt::format("list logind sessions: {}", std::strerror(-count)), -count);
    }
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(Take(ids[i]));
    std::free(ids);
    return out;
  }

  Result<std::string> ActiveOnSeat(const std::string& seat) const override {
    char* session = nullptr;
    // The uid argument is null because only the session id is needed.
    if (int rc = sd_seat_get_active(seat.c_str(), &session, nullptr); rc < 0) {
      return MakeError(fmt::format("{}: {}", seat, std::strerror(-rc)), -rc);
    }
    return Take(session);
  }

  LoginSession Session(const std::string& id) const override {
    LoginSession s;
    s.id = id;
    // A negative result, an error, counts as false just as zero does.
    s.active = sd_session_is_active(id.c_str()) > 0;
    s.remote = sd_session_is_remote(id.c_str()) > 0;
    s.seat = SessionText(id, sd_session_get_seat);
    s.session_class = SessionText(id, sd_session_get_class);
    s.type = SessionText(id, sd_session_get_type);
    return s;
  }

  Result<unsigned> SessionUser(const std::string& id) const override {
    uid_t uid = 0;
    if (int rc = sd_session_get_uid(id.c_str(), &uid); rc < 0) {
      return MakeError(fmt::format("logind session {}: get its user: {}", id, std::strerror(-rc)),
                       -rc);
    }
    return static_cast<unsigned>(uid);
  }

  std::string SessionDisplay(const std::string& id) const override {
    return SessionText(id, sd_session_get_display);
  }
};

// Why a session is no place for a window; empty when it is one.
std::string PassedOver(const LoginSession& s) {
  // The first check that fails is the reason reported, so a remote tty session without a seat
  // reads only remote.
  if (s.remote) return "remote";
  if (s.seat.empty()) return "without a seat";
  if (s.session_class != "user") return fmt::format("class \"{}\"", s.session_class);
  if (!s.active) return "inactive";
  // Only X11 and Wayland sessions can show a window; tty, unspecified and any other type are
  // passed over.
  if (s.type != "x11" && s.type != "wayland") return fmt::format("type \"{}\"", s.type);
  return {};
}

class LogindSessionLocator : public SessionLocator {
 public:
  explicit LogindSessionLocator(std::unique_ptr<LoginRecords> records)
      : records_(std::move(records)) {}

  Result<UserSession> ActiveSession() const override {
    Result<LoginSession> chosen = ChooseDesktopSession(*records_);
    if (!chosen) return chosen.error();
    // The uid is looked up separately because LoginSession does not carry it.
    Result<unsigned> uid = records_->SessionUser(chosen->id);
    if (!uid) return uid.error();
    UserSession session;
    session.uid = *uid;
    session.session_type = chosen->type;
    // The bus address and, for Wayland, the display are found from the uid's runtime folder; an
    // X11 session's display name comes from logind instead.
    session.runtime_dir = UserRuntimeDir(session.uid);
    session.dbus_address = SessionBusAddress(session.runtime_dir);
    if (session.session_type == "x11") {
      session.display = records_->SessionDisplay(chosen->id);
    } else {
      session.wayland_display = WaylandDisplayIn(session.runtime_dir);
    }
    return session;
  }

 private:
  std::unique_ptr<LoginRecords> records_;
};

}  // namespace

std::unique_ptr<LoginRecords> NewSdLoginRecords() { return std::make_unique<SdLoginRecords>(); }

Result<LoginSession> ChooseDesktopSession(const LoginRecords& records) {
  if (!records.Booted()) {
    return MakeError("no active user session: systemd-logind is not running (no systemd here)");
  }
  // The person at the machine's own screen first.
  if (Result<std::string> front = records.ActiveOnSeat("seat0")) {
    // When seat0 has no active session, or it fails any check, the whole list is searched; seat0's
    // session is then met again there and its reason recorded.
    LoginSession s = records.Session(*front);
    if (PassedOver(s).empty()) return s;
  }
  Result<std::vector<std::string>> ids = records.SessionIds();
  if (!ids) return ids.error();
  std::string passed;
  for (const std::string& id : *ids) {
    LoginSession s = records.Session(id);
    std::string why = PassedOver(s);
    if (why.empty()) return s;
    // Entries are joined with commas as id then reason, e.g. 3 remote, n1 without a seat.
    passed += fmt::format("{}{} {}", passed.empty() ? "" : ", ", id, why);
  }
  // passed stays empty only when the list was empty, since each session not returned adds an
  // entry.
  if (passed.empty()) return MakeError("no active user session: logind lists no sessions");
  return MakeError(fmt::format(
      "no active user session: none is an active local graphical session of a user ({})", passed));
}

std::unique_ptr<SessionLocator> NewLogindSessionLocator() {
  return std::make_unique<LogindSessionLocator>(NewSdLoginRecords());
}

}  // namespace tally::platform
