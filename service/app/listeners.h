// The service's two HTTPS listeners, set up from the provisioned certificate files, each with
// its route table (service/api/local_api.json):
//
//   local API:  <local_cert_dir>/ca.crt (client authority), server.pem, server.key
//   launcher:   <launcher_cert_dir>/ca.crt (client authority), server.pem (leaf, then
//               intermediate), server.key
//
// Each set-up reads the client authority first: unreadable, it logs "ReadFile err:" with the
// error and returns no server. Then it reads the certificate and the key: either unreadable
// is reported to the service's fatal latch as "program corrupt!" with the error (the service
// cannot go on: its entry ends it with status 1), and no server is returned. Then it
// starts the listener task (server.h) and returns the server at once; a port that cannot be
// bound is logged by that task ("ListenAndServeTLS2: ...", "HTTPS server stopped.") while
// the rest of the service runs on.
#pragma once

#include <memory>
#include <vector>

#include "common/fatal_latch.h"
#include "common/settings.h"
#include "common/thread_pool.h"
#include "service/http/rate_limiter.h"
#include "service/http/router.h"
#include "service/http/server.h"

namespace tally::app {

// The long-lived objects every listener uses; created once by ServiceObjects. All must outlive
// the servers.
struct ServerDeps {
  const Settings& settings;       // certificate folders, resolved against the base directory
  ThreadPool& pool;               // runs the handlers
  httpd::IPRateLimiter& limiter;  // `limiter` of Middleware; buckets of closed connections dropped
  FatalLatch& fatal;              // takes unreadable certificate material
};

// A listener with the local API's certificate material. `verify_client`: see TlsMaterial.
std::shared_ptr<httpd::HttpsServer> ServeWithLocalApiCertificates(const ServerDeps& deps, bool verify_client,
                                                         int port, httpd::ServeFunc handler);

// A listener with the launcher's web-host certificate material, under the launcher's own
// connection cap.
std::shared_ptr<httpd::HttpsServer> ServeWithLauncherCertificates(const ServerDeps& deps, bool verify_client,
                                                     int port, httpd::ServeFunc handler);

// The local API: its routes (api::LocalApiRoutes) with Middleware on a mutual-TLS listener.
// The store and the watchers are the caller's earlier steps, so they are up before the first
// request.
std::shared_ptr<httpd::HttpsServer> StartLocalApiServer(const ServerDeps& deps, int port,
                                                          std::vector<httpd::Route> routes);

// The launcher endpoint: its routes (api::LauncherRoutes, each behind Cors) with Middleware on
// a listener that takes browsers without a client certificate.
std::shared_ptr<httpd::HttpsServer> StartLauncherServer(const ServerDeps& deps, int port,
                                                          std::vector<httpd::Route> routes);

}  // namespace tally::app
