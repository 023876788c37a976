/*
 * Serves the launcher's two requests and finds the desktop program to start. HandleLaunch checks,
 * in order, a ticket in the path, an installed program, the platform's verdict on the ticket, and
 * a new session for the named user. Only then does it start the program through
 * deps_.start_program with the token in its environment. Each failure ends the request with a bare
 * 400 or an error envelope.
 */
#include "service/api/app_launcher.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "service/api/launch_time_stamp.h"
#include "service/api/local_api.h"
#include "service/envelope/predefined.h"
#include "service/envelope/request_id.h"

namespace tally::api {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string LaunchCommandLine(const std::string& path) { return fmt::format("\"{}\"", path); }

std::optional<std::string> FindDesktopProgram(const std::string& base_dir,
                                              prefs::Preferences& prefs) {
  const fs::path beside = fs::path(base_dir) / kDesktopProgramName;
  if (IsFile(beside)) return beside.string();
  // The registered path is the second member of what the preferences return; an empty one means
  // nothing is registered.
  const std::string registered = prefs.GetRpaExecAppPath().second;
  if (registered.empty()) return std::nullopt;
  std::error_code ec;
  // A relative path is resolved against the current folder. A failure to resolve, or anything but
  // a regular file such as a folder, gives nothing.
  const fs::path absolute = fs::absolute(registered, ec);
  if (ec || !IsFile(absolute)) return std::nullopt;
  return absolute.string();
}

void AppLauncher::HandleIsAppInstalled(const httpd::HttpRequest&, httpd::HttpResponse& res) {
  // The answer is always OK: that the request is served at all is the answer.
  const std::string id = envelope::MakeRequestId("isAppInstalled", '-');
  res.headers.Set("Content-Type", kJsonType);
  Answer(res, envelope::OK(), id);
}

void AppLauncher::HandleLaunch(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("launchRpaApp", '-');
  res.headers.Set("Content-Type", kJsonType);
  const std::string ticket = req.PathVar("ticket");
  if (ticket.empty()) {
    TLOG("not found launching ticket");
    res.status = 400;
    return;
  }
  // No platform call for a program that is not installed.
  const std::optional<std::string> program = FindDesktopProgram(deps_.base_dir, deps_.prefs);
  if (!program) {
    Answer(res, envelope::ErrLostAppInfo(), id);
    return;
  }
  TLOG("launch app: {}", *program);

  const std::string device = deps_.device.GetDeviceUUID();
  // The platform gets the ticket together with this machine's device id and the current launch
  // time stamp.
  const remote::TicketAnswer answer =
      deps_.platform.CheckLauncherTicket({ticket, device, LaunchTimeStampNow()});
  // A ticket check the platform never answered gets a bare 400 with no envelope.
  if (!answer.Delivered()) {
    TLOG("resp.Code = {}", answer.status);
    res.status = 400;
    return;
  }
  if (!answer.envelope) {
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  // Any code but 200 is passed on, 10008 too: the ticket check forces no update.
  if (!answer.envelope->IsOK()) {
    Answer(res, *answer.envelope, id);
    return;
  }
  // Without a stored session the program would start with a token the next request refuses.
  std::optional<model::UserInfo> user =
      StartSession(res, id, answer.Data(), device, deps_.sessions);
  // With no user, the handler returns without writing an answer of its own.
  if (!user) return;

  const std::string command = LaunchCommandLine(*program);
  TLOG("CMD = {}", command);
  // The program runs in its own folder, so "/opt/tally/velmora" runs in "/opt/tally".
  const std::string working_dir = fs::path(*program).parent_path().string();
  const std::vector<std::string> env = {fmt::format("{}={}", kDesktopTokenVariable, user->Token)};
  if (Status started = deps_.start_program(*program, command, working_dir, env); !started) {
    TLOG("{}, launchApp error:{}", id, started.error().message);
    Answer(res, envelope::ErrAppRunningFailed(), id);
    return;
  }
  TLOG("{}, launchApp OK. command={:?}", id, command);
  // The success answer names the program that was started.
  Answer(res, envelope::OK().WithData(*program), id);
}

}  // namespace tally::api
