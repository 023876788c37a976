/*
 * Checks which session ChooseDesktopSession picks, and its exact error texts, on hand-built logind
 * records. FakeLoginRecords answers from a list of sessions in order and a single seat0 foreground
 * id. The helper functions build the usual shapes of session, and each case names either the
 * expected chosen id or the whole error message.
 */
#include "platform/linux/login_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace tally::platform {
namespace {

// logind's records as a table: sessions in their listed order, and seat0's foreground one.
class FakeLoginRecords : public LoginRecords {
 public:
  bool booted = true;
  std::vector<LoginSession> sessions;
  std::string seat0_active;  // empty: seat0 has none

  bool Booted() const override { return booted; }
  Result<std::vector<std::string>> SessionIds() const override {
    std::vector<std::string> ids;
    for (const LoginSession& s : sessions) ids.push_back(s.id);
    return ids;
  }
  Result<std::string> ActiveOnSeat(const std::string& seat) const override {
    // Any seat but seat0, or an empty seat0_active, fails with ENXIO, so the chooser falls back to
    // the session list.
    if (seat != "seat0" || seat0_active.empty()) return MakeError("no active session", ENXIO);
    return seat0_active;
  }
  // An id not in the list yields a session with every field but the id empty or false.
  LoginSession Session(const std::string& id) const override {
    for (const LoginSession& s : sessions) {
      if (s.id == id) return s;
    }
    LoginSession unknown;
    unknown.id = id;
    return unknown;
  }
  // Every session belongs to uid 1000 and display :0; the choice does not read them.
  Result<unsigned> SessionUser(const std::string&) const override { return 1000u; }
  std::string SessionDisplay(const std::string&) const override { return ":0"; }
};

// Session shapes as logind records them.
LoginSession Desktop(std::string id, std::string type = "wayland") {
  // Fields in LoginSession's order: id, active, remote, seat, class, type.
  return {std::move(id), true, false, "seat0", "user", std::move(type)};
}
LoginSession Greeter(std::string id) {
  return {std::move(id), true, false, "seat0", "greeter", "x11"};
}
// Remote and without a seat, with a text type.
LoginSession Ssh(std::string id) { return {std::move(id), true, true, "", "user", "tty"}; }
LoginSession Inactive(LoginSession s) {
  s.active = false;
  return s;
}

TEST(ChooseDesktopSession, TakesSeat0FirstThenAnotherLocalGraphicalUserSession) {
  LoginSession forwarded = Ssh("r1");  // ssh -X: a display, but remote all the same
  forwarded.type = "x11";
  LoginSession seatless = Desktop("n1", "x11");  // a graphical session logind gave no seat
  seatless.seat = "";
  LoginSession remote_desktop = Desktop("rd1");  // a remote desktop that holds a seat
  remote_desktop.remote = true;
  LoginSession on_seat1 = Desktop("s1");
  on_seat1.seat = "seat1";
  LoginSession lock = Desktop("l1");
  lock.session_class = "lock-screen";

  struct Case {
    const char* name;
    std::vector<LoginSession> sessions;
    std::string seat0_active;
    std::string want;  // the chosen id, or the error
  };
  // Error texts list every passed-over session in listed order with the first reason found,
  // checked as remote, then seat, class, active, type: the seatless n1 is local, so its reason is
  // the missing seat, and the ssh sessions only read remote.
  const Case cases[] = {
      {"seat0's session before one listed earlier", {Desktop("7"), Desktop("2", "x11")}, "2", "2"},
      {"an ssh login listed before the desktop", {Ssh("3"), Desktop("4")}, "4", "4"},
      {"seat0 shows a greeter: the user's session on another seat",
       {Greeter("c1"), on_seat1},
       "c1",
       "s1"},
      {"seat0 shows a greeter: the user's session switched away on seat0 is inactive",
       {Greeter("c1"), Inactive(Desktop("2"))},
       "c1",
       "no active user session: none is an active local graphical session of a user "
       "(c1 class \"greeter\", 2 inactive)"},
      {"only remote and seatless ones",
       {Ssh("3"), forwarded, seatless, remote_desktop},
       "",
       "no active user session: none is an active local graphical session of a user "
       "(3 remote, r1 remote, n1 without a seat, rd1 remote)"},
      {"seat0's foreground is a remote desktop: a local session instead",
       {remote_desktop, Desktop("5")},
       "rd1",
       "5"},
      {"a text console and a lock screen",
       {Desktop("1", "tty"), lock},
       "1",
       "no active user session: none is an active local graphical session of a user "
       "(1 type \"tty\", l1 class \"lock-screen\")"},
      {"nobody logged in", {}, "", "no active user session: logind lists no sessions"},
  };
  for (const Case& c : cases) {
    FakeLoginRecords records;
    records.sessions = c.sessions;
    records.seat0_active = c.seat0_active;
    Result<LoginSession> got = ChooseDesktopSession(records);
    EXPECT_EQ(got ? got->id : got.error().message, c.want) << c.name;
  }

  // Without systemd the session list is not consulted, even though it holds a good session.
  FakeLoginRecords no_systemd;
  no_systemd.booted = false;
  no_systemd.sessions = {Desktop("1")};
  Result<LoginSession> got = ChooseDesktopSession(no_systemd);
  EXPECT_EQ(got ? got->id : got.error().message,
            "no active user session: systemd-logind is not running (no systemd here)");
}

}  // namespace
}  // namespace tally::platform
