// The entry of tallyd: under the service manager it runs as the service; from a console
// without arguments it runs the start routine once in the foreground; with a command word it
// installs, removes, starts or stops its own service, or only rewrites the hosts file ("hosts",
// the installed service's pre-start step).
// The names are the Windows service's; on Linux "the service manager" is systemd, the service
// is a systemd unit, and installing it writes that unit (platform::ServiceHost).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fatal_latch.h"
#include "common/result.h"
#include "platform/console_signals.h"
#include "platform/event_log.h"
#include "platform/registry_store.h"
#include "platform/service_host.h"
#include "service/host/service_handler.h"

namespace tally::host {

struct WinServiceDeps {
  platform::ServiceHost* host = nullptr;
  platform::RegistryStore* registry = nullptr;  // holds the event-source registration
  platform::ConsoleSignals* console = nullptr;  // caught in console mode only
  std::function<Result<std::unique_ptr<platform::EventLog>>(std::string_view source)>
      open_event_log;
  std::function<Result<std::string>()> exe_path;  // absolute path of the executable to install
  std::string maker_domain;                       // ends the service description
  std::vector<std::string> writable_paths;        // see platform::ServiceConfig
  std::vector<std::string> args;                  // the command line, the program name first
  // The hosts-file rewrite of every process start (it logs its own failures); may be empty.
  // A service whose manager runs the "hosts" word before its start leaves it out.
  std::function<void()> rewrite_hosts;
  // Makes what the installed service needs of the system (the account archives are unpacked
  // as) once the service is installed; logs its own failures, which leave the installation
  // standing. May be empty.
  std::function<void()> prepare_install;
  // Where a failure the process cannot go on after is reported; it ends the running service.
  // May be null (nothing then ends the service but the manager).
  const FatalLatch* fatal = nullptr;
};

// Used by the main task only. Every object in `deps` outlives this one.
class WinService {
 public:
  explicit WinService(WinServiceDeps deps) : deps_(std::move(deps)) {}

  // Decides the mode and runs it. True when the process is to end now (the service has
  // stopped, or a command was handled or refused); false when it is to stay in the foreground
  // (console start without a command, after the start routine has run once).
  bool RunWinService(AppProc appProc);
  // True once a command word was given and its operation failed (the process then ends with
  // status 1, so that an installer or script sees the failure it reports).
  bool command_failed() const { return command_failed_; }

  // The commands. Each returns the error the command word reports.
  Status Install(std::string_view name, std::string_view display_name,
                 std::string_view description);
  Status Remove(std::string_view name);
  Status Start(std::string_view name);
  Status Control(std::string_view name, platform::ServiceControl control,
                 platform::ServiceState to);

 private:
  void RunAsService(std::string_view name);
  void Usage(std::string_view message) const;
  void Event(platform::EventType type, std::string_view text);

  WinServiceDeps deps_;
  std::unique_ptr<platform::EventLog> elog_;  // null when it could not be opened
  AppProc appProc_;
  bool command_failed_ = false;
};

}  // namespace tally::host
