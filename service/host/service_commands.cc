// The command words: install, remove, start and stop of the service.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/log.h"
#include "service/host/service_identity.h"
#include "service/host/win_service.h"

namespace tally::host {
namespace {

using Clock = std::chrono::steady_clock;
// Control polls for the target state for at most kStopWait, querying once per kStopPoll, so a
// service that never arrives is asked about 33 times before the timeout error.
constexpr std::chrono::seconds kStopWait{10};
constexpr std::chrono::milliseconds kStopPoll{300};

}  // namespace

// Checks run before any change. The executable path must resolve, the manager must connect, and
// the name must be free. The service is then created, to run "is auto-started" with the hosts word
// as its privileged pre-start step, and only after that is its event source registered.
Status WinService::Install(std::string_view name, std::string_view display_name,
                           std::string_view description) {
  Event(platform::EventType::kInformation, fmt::format("Install {} service.", name));
  auto exe = deps_.exe_path();
  if (!exe) return exe.error();
  auto manager = deps_.host->Connect();
  if (!manager) return manager.error();

  // A successful Open means the name is taken, and the existing service is left as it is.
  if (auto existing = (*manager)->Open(name); existing) {
    Event(platform::EventType::kWarning, "service velmora rpa already exists");
    return MakeError(fmt::format("service {} already exists", name));
  }

  platform::ServiceConfig config;
  config.display_name = std::string(display_name);
  config.description = std::string(description);
  config.executable = *exe;
  // Start passes "is manual-started" instead, so the process can tell how it was launched.
  config.arguments = {"is", "auto-started"};
  // The hosts file lies outside what the confined service may write.
  config.pre_start_arguments = {std::string(kHostsWord)};
  config.auto_start = true;
  config.writable_paths = deps_.writable_paths;
  auto service = (*manager)->Create(name, config);
  if (!service) return service.error();

  // If registration fails, the service just created is removed again. A failed removal is only
  // logged, and the registration error is what the caller gets.
  if (Status registered = platform::InstallEventSource(*deps_.registry, name); !registered) {
    // Without its event source the service is not installed at all.
    if (Status removed = (*service)->Remove(); !removed) {
      TLOG("cannot remove the service {} again: {}", name, removed.error().message);
    }
    return MakeError(fmt::format("SetupelogSource() failed: {}", registered.error().message));
  }
  // The optional hook runs only once both the service and its event source exist.
  if (deps_.prepare_install) deps_.prepare_install();
  return Ok();
}

Status WinService::Remove(std::string_view name) {
  Event(platform::EventType::kInformation, fmt::format("Remove {} service.", name));
  auto manager = deps_.host->Connect();
  if (!manager) return manager.error();
  // A failure to remove the event source is logged but does not stop the service itself from being
  // removed.
  if (Status removed = platform::RemoveEventSource(*deps_.registry, name); !removed) {
    TLOG("RemoveelogSource() failed: {}", removed.error().message);
  }
  auto service = (*manager)->Open(name);
  // Open's own error is replaced, so any failure to open reads as "not installed".
  if (!service) return MakeError(fmt::format("service {} is not installed", name));
  return (*service)->Remove();
}

Status WinService::Start(std::string_view name) {
  auto manager = deps_.host->Connect();
  if (!manager) return manager.error();
  auto service = (*manager)->Open(name);
  if (!service) {
    return MakeError(fmt::format("could not access service: {}", service.error().message));
  }
  if (Status started = (*service)->Launch({"is", "manual-started"}); !started) {
    return MakeError(fmt::format("could not start service: {}", started.error().message));
  }
  return Ok();
}

Status WinService::Control(std::string_view name, platform::ServiceControl control,
                           platform::ServiceState to) {
  auto manager = deps_.host->Connect();
  if (!manager) return manager.error();
  auto service = (*manager)->Open(name);
  if (!service) {
    return MakeError(fmt::format("could not access service: {}", service.error().message));
  }
  auto state = (*service)->Control(control);
  if (!state) {
    return MakeError(fmt::format("could not send control={}: {}", static_cast<uint32_t>(control),
                                 state.error().message));
  }
  // If Control already returns `to`, the loop is skipped and Ok comes back with no sleep. A failed
  // Query ends the wait at once, with its own error.
  const Clock::time_point deadline = Clock::now() + kStopWait;
  while (*state != to) {
    if (Clock::now() > deadline) {
      return MakeError(
          fmt::format("timeout waiting for service to go to state={}", static_cast<uint32_t>(to)));
    }
    std::this_thread::sleep_for(kStopPoll);
    state = (*service)->Query();
    if (!state) {
      return MakeError(fmt::format("could not retrieve service status: {}", state.error().message));
    }
  }
  return Ok();
}

}  // namespace tally::host
