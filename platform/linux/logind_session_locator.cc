// The active session as systemd-logind records it (sd-login reads logind's state under
// /run/systemd; no bus connection is needed).
#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/linux/user_runtime.h"
#include "platform/linux/wayland_display.h"
#include "platform/user_session.h"

namespace tally::platform {
namespace {

// A string sd-login allocated: taken over and freed.
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

std::string SessionText(const char* session, int (*get)(const char*, char**)) {
  char* value = nullptr;
  return get(session, &value) >= 0 ? Take(value) : std::string();
}

// Sessions of display managers' greeters and lock screens are active too, but nobody is
// logged on in them.
bool IsUserSession(const char* session) {
  return SessionText(session, sd_session_get_class) == "user";
}

Result<std::string> ActiveSessionId() {
  char** ids = nullptr;
  int count = sd_get_sessions(&ids);
  if (count < 0) return MakeError(fmt::format("list logind sessions: {}", std::strerror(-count)));
  std::optional<std::string> chosen;
  for (int i = 0; i < count; ++i) {
    if (!chosen && sd_session_is_active(ids[i]) > 0 && IsUserSession(ids[i])) chosen = ids[i];
    std::free(ids[i]);
  }
  std::free(ids);
  if (chosen) return *chosen;

  char* seat_session = nullptr;
  int rc = sd_seat_get_active("seat0", &seat_session, nullptr);
  if (rc < 0 && sd_booted() <= 0) {
    return MakeError("no active user session: systemd-logind is not running (no systemd here)");
  }
  if (rc < 0) {
    return MakeError(
        fmt::format("no active user session: logind lists none active, and seat0 has none: {}",
                    std::strerror(-rc)));
  }
  std::string id = Take(seat_session);
  if (!IsUserSession(id.c_str())) {
    return MakeError(
        fmt::format("no active user session: seat0's active session {} has class \"{}\"", id,
                    SessionText(id.c_str(), sd_session_get_class)));
  }
  return id;
}

class LogindSessionLocator : public SessionLocator {
 public:
  Result<UserSession> ActiveSession() const override {
    Result<std::string> id = ActiveSessionId();
    if (!id) return id.error();
    UserSession session;
    uid_t uid = 0;
    if (int rc = sd_session_get_uid(id->c_str(), &uid); rc < 0) {
      return MakeError(fmt::format("logind session {}: get its user: {}", *id, std::strerror(-rc)));
    }
    session.uid = uid;
    session.session_type = SessionText(id->c_str(), sd_session_get_type);
    session.runtime_dir = UserRuntimeDir(session.uid);
    session.dbus_address = SessionBusAddress(session.runtime_dir);
    if (session.session_type == "x11") {
      session.display = SessionText(id->c_str(), sd_session_get_display);
    } else if (session.session_type == "wayland") {
      session.wayland_display = WaylandDisplayIn(session.runtime_dir);
    }
    return session;
  }
};

}  // namespace

std::unique_ptr<SessionLocator> NewLogindSessionLocator() {
  return std::make_unique<LogindSessionLocator>();
}

}  // namespace tally::platform
