// The launcher endpoint: a web page of the platform, in the user's browser on this machine,
// asks whether the service runs ("/isAppInstalled") and starts the desktop program already
// logged in ("/launchRpaApp/{ticket}"): the platform confirms the ticket and names the user,
// who gets a new session token, and the program is started on the active user's desktop with
// that token in its environment (kDesktopTokenVariable): a command line is visible to every
// local user, an environment only to the program's own user and root.
//
//   api::AppLauncher launcher(deps);
//   std::vector<httpd::Route> routes = api::LauncherRoutes(launcher);   // local_api_routes.h
//
// Thread-safe: it keeps no state between requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "service/api/sessions.h"
#include "service/http/message.h"
#include "service/identity/device.h"
#include "service/preferences/preferences.h"
#include "service/remote/platform_api.h"

namespace tally::api {

// Starts `path` with `command_line` in `working_dir` on the active user's desktop, with the
// "NAME=value" entries of `env` added to its environment.
using StartDesktopProgram = std::function<Status(
    const std::string& path, const std::string& command_line, const std::string& working_dir,
    const std::vector<std::string>& env)>;

// The long-lived objects the launcher uses; all must outlive it.
struct LauncherDeps {
  Sessions& sessions;
  identity::DeviceIdentity& device;
  remote::PlatformApi& platform;
  prefs::Preferences& prefs;
  std::string base_dir;  // where the desktop program is looked for first
  StartDesktopProgram start_program;
  // The web origins whose pages may use the endpoint (canonical form, common/web_origin.h).
  std::vector<std::string> allowed_origins;
};

// The desktop program's file name beside the service.
inline constexpr char kDesktopProgramName[] = "velmora";
// The environment variable that hands a launched desktop program its session token (velmora
// reads it at start and removes it from its environment; its -t option wins over it).
inline constexpr char kDesktopTokenVariable[] = "VELMORA_TOKEN";

class AppLauncher {
 public:
  explicit AppLauncher(LauncherDeps deps) : deps_(std::move(deps)) {}

  AppLauncher(const AppLauncher&) = delete;
  AppLauncher& operator=(const AppLauncher&) = delete;

  // The web origins whose pages may use the endpoint.
  const std::vector<std::string>& allowed_origins() const { return deps_.allowed_origins; }

  void HandleIsAppInstalled(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleLaunch(const httpd::HttpRequest& req, httpd::HttpResponse& res);

 private:
  LauncherDeps deps_;
};

// The desktop program: `kDesktopProgramName` in `base_dir`, else where its App Paths key says
// (made absolute); nothing when neither is a file.
std::optional<std::string> FindDesktopProgram(const std::string& base_dir,
                                              prefs::Preferences& prefs);

// "\"<path>\"": the command line the desktop program is started with (its token goes by the
// environment).
std::string LaunchCommandLine(const std::string& path);

}  // namespace tally::api
