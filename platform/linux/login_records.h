// The session a launched window goes to, chosen from what systemd-logind records about seats
// and sessions. The records are read through LoginRecords so that the choice can be tried on
// any set of sessions; the real reader is sd-login, which reads logind's state under
// /run/systemd without a bus connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace tally::platform {

// One session as logind records it; a field logind leaves out stays empty or false.
struct LoginSession {
  std::string id;
  bool active = false;        // in the foreground of its seat (or, without a seat, logged in)
  bool remote = false;        // logged in from elsewhere (ssh, a remote desktop)
  std::string seat;           // "seat0"; empty for a session without a seat (ssh, cron)
  std::string session_class;  // "user", "greeter", "lock-screen", "background", ...
  std::string type;           // "x11", "wayland", "tty", "unspecified", ...
};

class LoginRecords {
 public:
  virtual ~LoginRecords() = default;
  // False when systemd is not running here: then nothing is recorded at all.
  virtual bool Booted() const = 0;
  // The ids of every session, in logind's order.
  virtual Result<std::vector<std::string>> SessionIds() const = 0;
  // The session in the foreground of `seat`.
  virtual Result<std::string> ActiveOnSeat(const std::string& seat) const = 0;
  virtual LoginSession Session(const std::string& id) const = 0;
  virtual Result<unsigned> SessionUser(const std::string& id) const = 0;
  // The X11 display of a session ("" when it has none).
  virtual std::string SessionDisplay(const std::string& id) const = 0;
};

// What sd-login reads.
std::unique_ptr<LoginRecords> NewSdLoginRecords();

// The session a window is started in: seat0's active session when it is an active, local,
// graphical session of a user; else the first other such session in logind's order. Never a
// remote session or one without a seat, never a greeter's or a lock screen's, never a text
// console. The error says why there is none, naming each session passed over.
Result<LoginSession> ChooseDesktopSession(const LoginRecords& records);

}  // namespace tally::platform
