// tallyd: the only place that assembles the service's objects.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "platform/console_signals.h"
#include "platform/event_log.h"
#include "platform/hardware_info.h"
#include "platform/registry_store.h"
#include "platform/service_host.h"
#include "service/envelope/predefined.h"
#include "service/host/entry.h"
#include "service/host/start_routine.h"
#include "service/host/win_service.h"
#include "service/http/listeners.h"
#include "service/identity/batch_id.h"
#include "service/identity/device.h"
#include "service/store/store.h"
#include "service/system/paths.h"
#include "service/system/service_log.h"

namespace {

// A malformed tallyd.conf is a start-up error: the message names the file, the line and the
// key, on standard error and in the log, and the process ends with status 1.
tally::Settings LoadSettingsOrExit(const std::string& base_dir) {
  tally::Result<tally::Settings> settings = tally::LoadSettings(base_dir);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().message.c_str());
    TLOG_FATAL("{}", settings.error().message);
  }
  return std::move(settings).value();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tally;

  // Process start, before the entry.
  sys::SetCommandLine(argc, argv);
  const std::string base_dir = sys::GetCurrentAbPath();
  sys::OpenServiceLog(base_dir);
  const Settings settings = LoadSettingsOrExit(base_dir);
  identity::BatchIdGenerator batch_ids;
  envelope::AllPredefined();  // the predefined envelopes, built before any task reads them
  std::unique_ptr<platform::RegistryStore> registry =
      platform::NewRegistryStore(settings.Resolve(settings.registry_root).string());
  std::unique_ptr<platform::HardwareInfo> hardware =
      platform::NewHardwareInfo(settings.board_serial_file, settings.cpuinfo_file);
  identity::DeviceIdentity device(*hardware, settings);
  // The encrypted store; the local API's start opens its database.
  store::Store db_store(settings, [&device] { return device.GetDeviceUUID(); });

  // The per-address rate limiter and the handler threads, shared by both HTTPS servers.
  httpd::IPRateLimiter limiter;
  httpd::HandlerPool handler_pool;
  const httpd::ServerDeps server_deps{settings, handler_pool, limiter};
  // The endpoints fill these slots; an empty slot answers 501.
  httpd::LocalApiHandlers api_handlers;
  httpd::LauncherHandlers launcher_handlers;
  std::shared_ptr<httpd::HttpsServer> api_server;
  std::shared_ptr<httpd::HttpsServer> launcher_server;

  // The start routine: each step runs once it is due, in this order, until all have succeeded.
  host::StartRoutine routine;
  routine.Add("local API", [&]() -> Status {
    // The database is open before anything can serve a request. A repeated attempt gets the
    // handle already open.
    if (Status opened = db_store.CreateLocalUserDB(
            (std::filesystem::path(base_dir) / "rspa.dat").string());
        !opened) {
      TLOG_FATAL("create local database failed! error: {}", opened.error().message);
    }
    api_server = httpd::LaunchLocalSSL_Server(server_deps, settings.api_port, api_handlers);
    return api_server ? Ok() : MakeError("the local API could not be set up");
  });
  routine.Add("launcher endpoint", [&]() -> Status {
    launcher_server =
        httpd::runAppLauncherService(server_deps, settings.launcher_port, launcher_handlers);
    return launcher_server ? Ok() : MakeError("the launcher endpoint could not be set up");
  });

  // The entry.
  std::unique_ptr<platform::ServiceHost> service_host =
      platform::NewServiceHost({settings.Resolve(settings.unit_dir).string(), settings.systemctl});
  std::unique_ptr<platform::ConsoleSignals> console = platform::NewConsoleSignals();
  host::WinServiceDeps deps;
  deps.host = service_host.get();
  deps.registry = registry.get();
  deps.console = console.get();
  deps.open_event_log = platform::NewEventLog;
  deps.exe_path = sys::ExePath;
  deps.maker_domain = settings.maker_domain;
  deps.args.assign(argv, argv + argc);
  host::WinService service(std::move(deps));
  int status =
      host::Entry(service, *console, [&routine] { return host::launchLocalServices(routine); });

  // Listeners, watchers and workers end with the process; nothing is shut down in order.
  std::fflush(nullptr);
  std::_Exit(status);
}
