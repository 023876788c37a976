// tallyd: the only place that assembles the service's objects.
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/http_client/https_client.h"
#include "common/log.h"
#include "common/settings.h"
#include "platform/console_signals.h"
#include "platform/event_log.h"
#include "platform/hardware_info.h"
#include "platform/registry_store.h"
#include "platform/service_host.h"
#include "platform/user_session.h"
#include "service/api/app_launcher.h"
#include "service/api/local_api.h"
#include "service/envelope/predefined.h"
#include "service/host/entry.h"
#include "service/host/start_routine.h"
#include "service/host/win_service.h"
#include "service/http/listeners.h"
#include "service/identity/batch_id.h"
#include "service/identity/device.h"
#include "service/identity/token.h"
#include "service/pipeline/new_file_processor.h"
#include "service/pipeline/watch_dog.h"
#include "service/store/store.h"
#include "service/system/hosts_file.h"
#include "service/system/paths.h"
#include "service/system/preferences.h"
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
  // The start goes on whatever happens to the hosts file: its failures are logged where found.
  (void)sys::SetHosts(settings.Resolve(settings.hosts_file).string(), settings.launcher_host);
  identity::BatchIdGenerator batch_ids;
  envelope::AllPredefined();  // the predefined envelopes, built before any task reads them
  std::unique_ptr<platform::RegistryStore> registry =
      platform::NewRegistryStore(settings.Resolve(settings.registry_root).string());
  std::unique_ptr<platform::HardwareInfo> hardware =
      platform::NewHardwareInfo(settings.board_serial_file, settings.cpuinfo_file);
  identity::DeviceIdentity device(*hardware, settings);
  // The encrypted store; the local API's start opens its database.
  // Databases made while a missing board serial was left empty are moved to the current key.
  store::Store db_store(
      settings, [&device] { return device.GetDeviceUUID(); },
      [&device] { return device.GetDeviceUUIDWithoutMachineId(); });
  sys::Preferences prefs(*registry);
  // Session tokens (with their cache of verified pairs) and the one platform client.
  identity::TokenService tokens(settings);
  std::unique_ptr<http::HttpsClient> platform_client = http::NewPlatformClient(settings);
  // The folder watcher; its settle callbacks run on these threads.
  boost::asio::thread_pool watch_tasks(2);
  pipeline::WatchDog::Options watch_options;
  watch_options.refused_folders = settings.refused_watch_folders;
  watch_options.refused_folders.push_back(base_dir);
  pipeline::WatchDog watcher(prefs, watch_tasks.get_executor(), watch_options);
  // The per-address rate limiter and the handler threads, shared by both HTTPS servers.
  httpd::IPRateLimiter limiter;
  httpd::HandlerPool handler_pool;
  const httpd::ServerDeps server_deps{settings, handler_pool, limiter};
  // New-file processing: extraction, the upload pool (one worker per logical processor, a
  // queue of 3000 waiting jobs) and the jobs' platform calls.
  pipeline::Decompressor decompressor(prefs, base_dir, pipeline::ExtractLimitsFrom(settings));
  pipeline::UploadPool upload_pool;
  // Settled files are processed on threads of their own; when as many files wait as the queue
  // holds, the watcher's callback waits for room, so a burst of files is slowed, never lost.
  pipeline::WorkerPool processing_pool(2, 64, "processing");
  pipeline::UploadContext uploads{*platform_client, db_store, settings.platform_host,
                                  settings.platform_port,
                                  [&device] { return device.GetDeviceUUID(); },
                                  /*forceAppToUpdate=*/{}, &upload_pool};
  pipeline::NewFileProcessor processor({watcher, db_store, decompressor, upload_pool, uploads,
                                        batch_ids, prefs, [&processing_pool](auto task) {
                                          return processing_pool
                                              .PostWaiting(std::make_shared<pipeline::FunctionJob>(
                                                  std::move(task)))
                                              .has_value();
                                        }});
  // The local API's endpoints and their sessions; every folder it sets gets the new-file
  // processing.
  api::LocalApi local_api({db_store, watcher, device, tokens, *platform_client,
                           processor.NewFileCallback()});
  // An upload answered with 10008 ends every session, as such an answer to a log-in does.
  uploads.forceAppToUpdate = [&local_api](const model::AppReleaseNotify& notice) {
    local_api.sessions().forceAppToUpdate(notice);
  };
  // The launcher starts the desktop program on the active user's desktop: the session comes
  // from systemd-logind unless a session file names it.
  std::unique_ptr<platform::SessionLocator> desktop_session =
      settings.session_file.empty()
          ? platform::NewLogindSessionLocator()
          : platform::NewFileSessionLocator(settings.Resolve(settings.session_file).string());
  api::AppLauncher launcher({local_api.sessions(), device, *platform_client, prefs, base_dir,
                             [&desktop_session](const std::string& path,
                                                const std::string& command_line,
                                                const std::string& working_dir) {
                               return platform::StartProcessAsCurrentUser(
                                   *desktop_session, path, command_line, working_dir);
                             }});
  httpd::LocalApiHandlers api_handlers = local_api.Handlers();
  httpd::LauncherHandlers launcher_handlers = launcher.Handlers();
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
    // The watcher, with every stored folder, before the local API listens.
    processor.initWatcher();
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
  deps.writable_paths = {base_dir, settings.Resolve(settings.registry_root).string(),
                         settings.Resolve(settings.hosts_file).string()};
  deps.args.assign(argv, argv + argc);
  host::WinService service(std::move(deps));
  // Listeners, watchers and workers end with the process; only the store is closed first, so
  // its write-ahead log is checkpointed and removed. Work cut short here is resumed at the
  // next start. In console mode this runs before the last line, "bye".
  bool store_closed = false;
  auto close_store = [&] {
    if (store_closed) return;
    store_closed = true;
    if (!db_store.CloseAll(std::chrono::seconds(2))) {
      TLOG("the database was still in use at the stop: its write-ahead log stays for the next "
           "start");
    }
  };
  int status = host::Entry(
      service, *console, [&routine] { return host::launchLocalServices(routine); }, close_store);
  close_store();
  std::fflush(nullptr);
  std::_Exit(status);
}
