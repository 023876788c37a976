#include "service/app/service_objects.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/log.h"
#include "platform/console_signals.h"
#include "platform/event_log.h"
#include "platform/extract_sandbox.h"
#include "platform/service_host.h"
#include "service/host/entry.h"
#include "service/host/win_service.h"
#include "service/http/listeners.h"
#include "service/http/middleware.h"
#include "service/host/hosts_file.h"
#include "service/paths/paths.h"

namespace tally::app {
namespace {

watch::WatchDog::Options WatchOptions(const ProcessStart& start) {
  watch::WatchDog::Options options;
  options.refused_folders = start.settings.refused_watch_folders;
  options.refused_folders.push_back(start.base_dir);
  options.poll_interval = std::chrono::seconds(start.settings.watch_poll_interval_seconds);
  return options;
}

archive::Pipeline::Options PipelineOptions(const ProcessStart& start, const Settings& settings) {
  archive::Pipeline::Options options;
  options.base_dir = start.base_dir;
  options.watch = WatchOptions(start);
  options.limits = extract::ExtractLimitsFrom(settings);
  options.retry = archive::RetryPolicyFrom(settings);
  // Where the system has no sandboxed process (Windows, for now), archives are unpacked here.
  if (Result<extract::SandboxOptions> sandbox = extract::SandboxOptionsFrom(settings)) {
    options.sandbox = std::move(*sandbox);
  }
  return options;
}

// The routes whose answers never wait run on their connection's strand (README: "Where
// handlers run"). "/stopWatching" and "/startWatching" stay on the pool: their answer follows
// the pause switch's write to the registry store, which is flushed to disk.
std::vector<httpd::Route> AnsweringFromMemory(std::vector<httpd::Route> routes) {
  for (httpd::Route& route : routes) {
    route.answers_from_memory = route.pattern == "/isWatching" || route.pattern == "/isAppInstalled";
  }
  return routes;
}

std::unique_ptr<platform::SessionLocator> DesktopSession(const Settings& settings) {
  return settings.session_file.empty()
             ? platform::NewLogindSessionLocator()
             : platform::NewFileSessionLocator(settings.Resolve(settings.session_file).string());
}

}  // namespace

ServiceObjects::ServiceObjects(const ProcessStart& start)
    : start_(start),
      settings_(start.settings),
      registry_(platform::NewRegistryStore(settings_.Resolve(settings_.registry_root).string())),
      hardware_(platform::NewHardwareInfo(settings_.board_serial_file, settings_.cpuinfo_file)),
      device_(*hardware_, settings_),
      // Databases made while a missing board serial was left empty move to the current key.
      store_(
          settings_, [this] { return device_.GetDeviceUUID(); },
          [this] { return device_.GetDeviceUUIDWithoutMachineId(); }),
      prefs_(*registry_),
      tokens_(settings_),
      https_client_(http::NewPlatformClient(settings_, fatal_)),
      platform_client_(*https_client_),
      sessions_(store_, device_, tokens_),
      platform_(platform_client_,
                [this](const model::AppReleaseNotify& notice) {
                  sessions_.forceAppToUpdate(notice);
                }),
      pipeline_({prefs_, store_, platform_, batch_ids_, [this] { return device_.GetDeviceUUID(); }},
                PipelineOptions(start, settings_)),
      // Every folder the local API sets gets the new-file processing.
      local_api_({store_, pipeline_.watcher(), device_, tokens_, platform_, sessions_,
                  [this](const platform::LocalUser& folder_user) {
                    return pipeline_.processor().NewFileCallback(folder_user);
                  },
                  [this](int64_t user_id, int64_t zip_id) {
                    return pipeline_.failed_files_retry().Retry(user_id, zip_id);
                  }}),
      desktop_session_(DesktopSession(settings_)),
      // The launcher starts the desktop program on the active user's desktop.
      launcher_({sessions_, device_, platform_, prefs_, start.base_dir,
                 [this](const std::string& path, const std::string& command_line,
                        const std::string& working_dir, const std::vector<std::string>& env) {
                   return platform::StartProcessAsCurrentUser(*desktop_session_, path,
                                                              command_line, working_dir, env);
                 },
                 settings_.AllowedLauncherOrigins()}),
      api_handlers_(local_api_.Handlers()),
      launcher_handlers_(launcher_.Handlers()) {
  // Each step runs once it is due, in this order, until all have succeeded.
  routine_.Add("local API", [this] { return StartLocalApi(); });
  routine_.Add("launcher endpoint", [this] { return StartLauncher(); });
}

ServiceObjects::~ServiceObjects() { Stop(); }

Status ServiceObjects::StartLocalApi() {
  // The database is open before anything can serve a request. A repeated attempt gets the
  // handle already open.
  if (Status opened = store_.CreateLocalUserDB(
          (std::filesystem::path(start_.base_dir) / "rspa.dat").string());
      !opened) {
    const Error& e = opened.error();
    Error failure = MakeError(e.kind, "create local database failed! error: " + e.message, e.code);
    fatal_.Report(failure);
    return failure;
  }
  // Once: the sandbox that unpacks archives says what it runs as and lacks.
  if (!sandbox_checked_) {
    sandbox_checked_ = true;
    pipeline_.decompressor().CheckSandbox();
  }
  // The watcher, with every stored folder, before the local API listens.
  if (Status watching = pipeline_.processor().initWatcher(); !watching) {
    fatal_.Report(watching.error());
    return watching;
  }
  api_server_ = httpd::RunDupModeSSL_Server(
      {settings_, handler_pool_, limiter_, fatal_}, true, settings_.api_port,
      httpd::ServeRoutes(AnsweringFromMemory(httpd::LocalApiRoutes(api_handlers_)), limiter_));
  return api_server_ ? Ok() : MakeError("the local API could not be set up");
}

Status ServiceObjects::StartLauncher() {
  launcher_server_ = httpd::RunSSL_WebServer(
      {settings_, handler_pool_, limiter_, fatal_}, false, settings_.launcher_port,
      httpd::ServeRoutes(AnsweringFromMemory(httpd::LauncherRoutes(launcher_handlers_)), limiter_));
  return launcher_server_ ? Ok() : MakeError("the launcher endpoint could not be set up");
}

int ServiceObjects::RunEntry(int argc, char** argv) {
  // A log rotation renames rpa.log and sends SIGHUP: the lines go on in a new file.
  auto reopen_log = [] {
    if (Status reopened = Log::Get().Reopen(); !reopened) {
      TLOG("cannot open the log file again: {}", reopened.error().message);
    }
  };
  std::unique_ptr<platform::ServiceHost> service_host = platform::NewServiceHost(
      {settings_.Resolve(settings_.unit_dir).string(), settings_.systemctl, reopen_log});
  std::unique_ptr<platform::ConsoleSignals> console = platform::NewConsoleSignals();
  host::WinServiceDeps deps;
  deps.host = service_host.get();
  deps.registry = registry_.get();
  deps.console = console.get();
  deps.open_event_log = platform::NewEventLog;
  deps.exe_path = paths::ExePath;
  deps.maker_domain = settings_.maker_domain;
  deps.writable_paths = {start_.base_dir, settings_.Resolve(settings_.registry_root).string()};
  // A failure is logged and the start goes on.
  deps.rewrite_hosts = [this] {
    (void)host::SetHosts(settings_.Resolve(settings_.hosts_file).string(), settings_.launcher_host);
  };
  // The default account the sandboxed process runs as (an account of the administrator's
  // choice is the administrator's to make).
  deps.prepare_install = [this] {
    if (!settings_.extract_user.empty()) return;
    const std::string user(extract::kDefaultExtractUser);
    if (Status made = platform::EnsureSandboxAccount(user, settings_.useradd); !made) {
      TLOG("cannot make the user {} that unpacks archives: {}; they are unpacked as {}", user,
           made.error().message, extract::kFallbackExtractUser);
    }
  };
  deps.args.assign(argv, argv + argc);
  deps.fatal = &fatal_;
  host::WinService service(std::move(deps));
  int status = host::Entry(
      service, *console, [this] { return host::launchLocalServices(routine_, fatal_); }, fatal_,
      [this] { Stop(); });
  Stop();
  return status;
}

void ServiceObjects::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Nothing new comes in; each listener waits for the handlers it started.
  api_server_.reset();
  launcher_server_.reset();
  pipeline_.Stop();
  if (!store_.CloseAll(std::chrono::seconds(2))) {
    TLOG("the database was still in use at the stop: its write-ahead log stays for the next "
         "start");
  }
}

}  // namespace tally::app
