// The system's service manager: running as a service (status reports and control requests),
// and installing, removing, starting and stopping a service (the service control manager on
// Windows; systemd on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tally::platform {

// Service states as the service control manager numbers them.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Control codes as the service control manager numbers them. A request may carry a code
// outside this list; handlers treat such codes as unexpected. On Linux they arrive as signals
// (see the table below); "interrogate" asks the service to report its status again.
enum class ServiceControl : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

// Bits of the controls a service accepts.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;
};

struct ControlRequest {
  ServiceControl control = ServiceControl::kStop;
  ServiceStatus current;  // the status last reported, as an interrogate answer needs it
};

// What a running service exchanges with the service manager. Used by the handler's one task.
class ServiceChannel {
 public:
  virtual ~ServiceChannel() = default;
  // The next control request, or nothing when `deadline` passes first.
  virtual std::optional<ControlRequest> Next(std::chrono::steady_clock::time_point deadline) = 0;
  // Reports a status; a report the manager cannot take is lost.
  virtual void Report(const ServiceStatus& status) = 0;
};

struct ServiceExit {
  bool service_specific = false;
  uint32_t code = 0;
};

// The service's control handler; runs until it decides to stop.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ServiceExit Execute(const std::vector<std::string>& args, ServiceChannel& channel) = 0;
};

// How a service is installed.
struct ServiceConfig {
  std::string display_name;
  std::string description;
  std::string executable;              // absolute path
  std::vector<std::string> arguments;  // handed to the executable on every automatic start
  bool auto_start = true;              // started by the system at boot
  // Files and folders the service writes outside users' folders (its own folder, the
  // registry store); where the manager confines the service, these stay
  // writable.
  std::vector<std::string> writable_paths;
  // Where the manager can (see ServiceHost::RunsPreStartCommand), the executable runs with
  // these arguments before every start of the service, with full rights outside its
  // confinement; empty: no such step.
  std::vector<std::string> pre_start_arguments;
};

// One installed service. Close it by destroying it.
class InstalledService {
 public:
  virtual ~InstalledService() = default;
  // Uninstalls the service; a running instance goes on until it stops.
  virtual Status Remove() = 0;
  // Asks the manager to start the service and returns without waiting for it to run.
  // `args` are start arguments where the manager can pass them.
  virtual Status Launch(const std::vector<std::string>& args) = 0;
  // Sends a control and returns the service's state at that moment.
  virtual Result<ServiceState> Control(ServiceControl control) = 0;
  virtual Result<ServiceState> Query() = 0;
};

// A connection to the service manager. Close it by destroying it.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  // Fails when no service of that name is installed.
  virtual Result<std::unique_ptr<InstalledService>> Open(std::string_view name) = 0;
  // Installs a service; fails when one of that name exists.
  virtual Result<std::unique_ptr<InstalledService>> Create(std::string_view name,
                                                           const ServiceConfig& config) = 0;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // True when the service manager started this process as a service.
  virtual Result<bool> IsService() = 0;
  // True when the manager runs ServiceConfig::pre_start_arguments before every start of the
  // service (systemd); the service then leaves that work to it.
  virtual bool RunsPreStartCommand() const { return false; }
  // Runs `handler` as the service `name` and returns once it has returned and the service has
  // been reported stopped. Only for a process that IsService.
  virtual Status Dispatch(std::string_view name, ServiceHandler& handler) = 0;
  virtual Result<std::unique_ptr<ServiceManagerConnection>> Connect() = 0;
};

struct ServiceHostOptions {
  std::string unit_dir;   // where unit files are installed (Linux)
  std::string systemctl;  // the program run for manager commands (Linux)
  // Called on the handler's task when a log rotation asks the running service to open its
  // log file again (Linux: SIGHUP); none: the request is ignored.
  std::function<void()> reopen_log;
};

// On Linux: systemd. Install writes "<name>.service" into `unit_dir` and enables it; every other
// manager command runs `systemctl` without a shell. Running as a service is told by the
// environment systemd gives its services; statuses go out through sd_notify, and controls
// arrive as signals:
//   SIGTERM, SIGINT  stop (systemd stops and shuts down with SIGTERM alike)
//   SIGUSR1          pause
//   SIGUSR2          continue
//   SIGWINCH         interrogate
//   SIGHUP           no control: the log file is opened again (ServiceHostOptions::reopen_log),
//                    as a log rotation asks after renaming it
std::unique_ptr<ServiceHost> NewServiceHost(const ServiceHostOptions& options);

}  // namespace tally::platform
