/*
 * Chooses the process mode from the command line and the service host. The hosts word only
 * rewrites the hosts file; a service process hands a ServiceControlHandler to the host's Dispatch;
 * a console start with no word runs the start routine once. The install, remove, start and stop
 * words run their command, and a failure is reported as both an event and a log line. The event
 * log is opened once at entry, and every event goes through Event, which drops it when the log is
 * null. command_failed_ records a failed command for the caller.
 */
#include "service/host/win_service.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/log.h"
#include "service/host/service_identity.h"

namespace tally::host {
namespace {

// ASCII-only lowering makes command words match without regard to case; other bytes pass
// unchanged.
std::string Lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void WinService::Event(platform::EventType type, std::string_view text) {
  if (elog_ != nullptr) elog_->Write(type, eventid, text);
}

void WinService::Usage(std::string_view message) const {
  // An empty argument list prints an empty program name.
  std::string program = deps_.args.empty() ? std::string() : deps_.args[0];
  std::string text = fmt::format(
      "{}\n\nUsage: {} <command>\n        where <command> is one of\n"
      "        install, remove, start or stop.\n",
      message, program);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool WinService::RunWinService(AppProc appProc) {
  if (deps_.open_event_log) {
    auto opened = deps_.open_event_log(kServiceName);
    // A failed open leaves elog_ null, and events are then dropped.
    if (opened) elog_ = std::move(opened.value());
  }
  appProc_ = std::move(appProc);
  auto rewrite_hosts = [this] {
    if (deps_.rewrite_hosts) deps_.rewrite_hosts();
  };

  // Before the mode: the manager runs the pre-start step in the service's own environment.
  if (deps_.args.size() >= 2 && Lower(deps_.args[1]) == kHostsWord) {
    // Returning here skips IsService, and lowering lets "HOSTS" match as well.
    rewrite_hosts();
    return true;
  }

  Result<bool> is_service = deps_.host->IsService();
  if (!is_service) {
    Event(platform::EventType::kError,
          "Failed to determine if we are running in an interactive session.");
  }
  // When the mode cannot be determined, the process runs as a console.
  const bool service = is_service.value_or(false);
  // The hosts file is rewritten once per process: always for a console run, and for a service only
  // when the manager does not run the hosts word before its start.
  if (!service || !deps_.host->RunsPreStartCommand()) rewrite_hosts();
  if (service) {
    TLOG("runService : {}", kServiceName);
    RunAsService(kServiceName);
    return true;
  }

  if (deps_.args.size() < 2) {
    // From here on a console signal ends the wait of the entry instead of the process, also
    // when it arrives while the start routine runs.
    if (Status caught = deps_.console->Catch(); !caught) {
      TLOG("cannot catch console signals: {}", caught.error().message);
    }
    Usage("No command specified!!!");
    if (appProc_) appProc_();  // logs its own outcome; the console start does not retry
    return false;
  }

  const std::string cmd = Lower(deps_.args[1]);
  Status result;
  if (cmd == "install") {
    result =
        Install(kServiceName, kDisplayName, std::string(kDescriptionPrefix) + deps_.maker_domain);
  } else if (cmd == "remove") {
    result = Remove(kServiceName);
  } else if (cmd == "start") {
    result = Start(kServiceName);
  } else if (cmd == "stop") {
    result =
        Control(kServiceName, platform::ServiceControl::kStop, platform::ServiceState::kStopped);
  } else {
    // An unknown word prints usage and returns true, with no event and no command failure.
    Usage(fmt::format("Invalid command {}", cmd));
    return true;
  }
  if (!result) {
    // Only a command that ran and failed sets this; usage output does not.
    command_failed_ = true;
    std::string text =
        fmt::format("Failed to {} {}: {}", cmd, kServiceName, result.error().message);
    Event(platform::EventType::kError, text);
    TLOG("{}\n", text);
  }
  return true;
}

void WinService::RunAsService(std::string_view name) {
  Event(platform::EventType::kInformation, fmt::format("Starting {} service.", name));
  ServiceControlHandler handler(appProc_, elog_.get(), deps_.fatal);
  // Dispatch returns when the service has ended. A dispatch error is logged and reported, and the
  // stopped lines are skipped.
  Status run = deps_.host->Dispatch(name, handler);
  if (!run) {
    TLOG("run service failed! {}", run.error().message);
    Event(platform::EventType::kError,
          fmt::format("{} service failed: {}", name, run.error().message));
    return;
  }
  // A service ended by a fatal failure leaves its one line to the entry.
  if (deps_.fatal != nullptr && deps_.fatal->Get()) return;
  TLOG("service stopped.");
  Event(platform::EventType::kInformation, fmt::format("{} service stopped.", name));
}

}  // namespace tally::host
