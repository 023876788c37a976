// Starting a program on the desktop of the person at the machine: the service runs as root, so
// the program is started as the user of the active session, with that user's identity and
// environment and none of the service's. Names go straight to the operating system: no shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace tally::platform {

// The active desktop session: whose it is and where its display and bus are.
struct UserSession {
  unsigned uid = 0;
  std::string display;          // X11 display (":0"), empty on Wayland
  std::string wayland_display;  // "wayland-0", empty on X11
  std::string session_type;     // "x11", "wayland", "tty", ...
  std::string runtime_dir;      // XDG_RUNTIME_DIR of the user
  std::string dbus_address;     // DBUS_SESSION_BUS_ADDRESS of the user
};

// Finds the active session. Tests and kiosks name one in a file instead of asking the system.
class SessionLocator {
 public:
  virtual ~SessionLocator() = default;
  // The active session, or an error whose text says why there is none.
  virtual Result<UserSession> ActiveSession() const = 0;
};

// systemd-logind: seat0's active graphical session of a user, else another active local
// graphical session of a user; never a remote one, a greeter's or a text console.
std::unique_ptr<SessionLocator> NewLogindSessionLocator();

// A session described by a root-owned "key = value" file: user (a name or a uid), display,
// wayland_display, session_type, runtime_dir, dbus_address. Keys left out take the user's usual
// values (runtime_dir "/run/user/<uid>", dbus_address "unix:path=<runtime_dir>/bus").
std::unique_ptr<SessionLocator> NewFileSessionLocator(const std::string& path);

// Starts `app_path` in the active session as its user: a new process group and session, the
// user's groups, gid and uid (root cannot be regained), the user's environment only (HOME,
// USER, LOGNAME, SHELL, a plain PATH, XDG_RUNTIME_DIR, DISPLAY or WAYLAND_DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE), standard streams on /dev/null and every other
// descriptor closed, default signal handling, file-creation mask 022, `working_dir` as its
// current folder (none given: the caller's), and the arguments of `command_line` split by the
// rules of a Windows command line (its first word is the program's own name; no command line:
// `app_path` alone; no `app_path`: the first word is run). Returns once the program has been
// executed; never waits for it and leaves no zombie. Errors: "get current user session
// token: ..." when there is no active session; "get duplicate user token for current user
// session: ..." when the user cannot be taken on (not running as root, say); "create process
// as user: ..." for the rest. `extra_env` ("NAME=value" each) is added to the program's
// environment, replacing a variable of the same name: the way to hand it what must not show
// on its command line, which every local user can read, while its environment is readable by
// its own user and root only.
// Under systemd, where the user's own service manager runs (its socket in the session's
// runtime folder), that manager starts the program as a transient service (systemd-run
// --user, waited for): the program then runs in the user's control group with none of the
// service's confinement, with the same arguments (argv[0] the program's path), environment
// and folder; a refusal of the manager is a "create process as user: ..." error.
Status StartProcessAsCurrentUser(const SessionLocator& sessions, const std::string& app_path,
                                 const std::string& command_line,
                                 const std::string& working_dir,
                                 const std::vector<std::string>& extra_env = {});

}  // namespace tally::platform
