// Every long-lived object of tallyd, made once in the order of what each needs and handed to
// its users by reference. Members are declared in that order; Stop ends them in the reverse
// order of what feeds what, and the destructor then runs over objects that hold no thread.
//
//   Result<ProcessStart> start = StartProcess(argc, argv);   // on failure: its line, status 1
//   ServiceObjects service(*start);
//   return service.RunEntry(argc, argv);
//
// Used by the main thread only (the service handler runs the start routine on its own thread,
// before the stop).
#pragma once

#include <memory>
#include <string>

#include "common/fatal_latch.h"
#include "common/http_client/https_client.h"
#include "platform/hardware_info.h"
#include "platform/registry_store.h"
#include "platform/user_session.h"
#include "service/api/app_launcher.h"
#include "service/api/local_api.h"
#include "service/api/sessions.h"
#include "service/archive/pipeline.h"
#include "service/app/process_start.h"
#include "service/host/start_routine.h"
#include "common/thread_pool.h"
#include "service/http/rate_limiter.h"
#include "service/http/server.h"
#include "service/identity/batch_id.h"
#include "service/identity/device.h"
#include "service/identity/token.h"
#include "service/remote/https_platform_client.h"
#include "service/remote/platform_api.h"
#include "service/store/store.h"
#include "service/preferences/preferences.h"

namespace tally::app {

class ServiceObjects {
 public:
  // `start` must outlive this object.
  explicit ServiceObjects(const ProcessStart& start);
  ~ServiceObjects();

  ServiceObjects(const ServiceObjects&) = delete;
  ServiceObjects& operator=(const ServiceObjects&) = delete;

  // Runs the entry (the service, a command word, or the console until ctrl+c) and stops every
  // part before it returns the exit status. In the console the stop comes before "bye". A
  // failure the service cannot go on after ends it with its line and status 1 (host::Entry).
  int RunEntry(int argc, char** argv);

  // Ends the parts, each after everything that feeds it: both listeners (their running
  // handlers finish), the pipeline (see archive::Pipeline::Stop) and last the store, whose
  // write-ahead log is then checkpointed. Idempotent.
  void Stop();

 private:
  // The steps of the start routine.
  Status StartLocalApi();
  Status StartLauncher();

  const ProcessStart& start_;
  const Settings& settings_;
  // Where the parts report a failure the service cannot go on after (the store that cannot be
  // opened, the watcher that cannot start, unreadable certificate material); the entry takes
  // it up.
  FatalLatch fatal_;
  identity::BatchIdGenerator batch_ids_;
  std::unique_ptr<platform::RegistryStore> registry_;
  std::unique_ptr<platform::HardwareInfo> hardware_;
  identity::DeviceIdentity device_;
  store::Store store_;  // the local API's start opens its database
  prefs::Preferences prefs_;
  identity::TokenService tokens_;  // session tokens with their cache of verified pairs
  // The one HTTPS transport to the platform, and the platform as its users see it.
  std::unique_ptr<http::HttpsClient> https_client_;
  remote::HttpsPlatformClient platform_client_;
  api::Sessions sessions_;
  // Every platform call; a 10008 answer to a log-in, a company list or an upload ends every
  // session.
  remote::PlatformApi platform_;
  // Shared by both listeners.
  httpd::IPRateLimiter limiter_;
  ThreadPool handler_pool_{httpd::HandlerPoolOptions()};
  // The watcher, the extraction, the processing and upload pools.
  archive::Pipeline pipeline_;
  api::LocalApi local_api_;
  // The desktop's session: from systemd-logind unless a session file names it.
  std::unique_ptr<platform::SessionLocator> desktop_session_;
  api::AppLauncher launcher_;
  std::shared_ptr<httpd::HttpsServer> api_server_;
  std::shared_ptr<httpd::HttpsServer> launcher_server_;
  host::StartRoutine routine_;
  bool stopped_ = false;
  bool sandbox_checked_ = false;
};

}  // namespace tally::app
