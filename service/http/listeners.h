// The two HTTPS listeners of the service and their set-up from the provisioned certificate
// files:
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

#include "common/fatal_latch.h"
#include "common/settings.h"
#include "common/thread_pool.h"
#include "service/http/rate_limiter.h"
#include "service/http/routes.h"
#include "service/http/server.h"

namespace tally::httpd {

// The long-lived objects every listener uses; created once by main.cc. All must outlive the
// servers.
struct ServerDeps {
  const Settings& settings;  // certificate folders, resolved against the base directory
  ThreadPool& pool;         // runs the handlers
  IPRateLimiter& limiter;    // `limiter` of Middleware; buckets of closed connections dropped
  FatalLatch& fatal;         // takes unreadable certificate material
};

// A listener with the local API's certificate material. `verify_client`: see TlsMaterial.
std::shared_ptr<HttpsServer> ServeWithLocalApiCertificates(const ServerDeps& deps,
                                                           bool verify_client, int port,
                                                           ServeFunc handler);

// A listener with the launcher's web-host certificate material, under the launcher's own
// connection cap.
std::shared_ptr<HttpsServer> ServeWithLauncherCertificates(const ServerDeps& deps,
                                                           bool verify_client, int port,
                                                           ServeFunc handler);

// The local API: its route table with Middleware on a mutual-TLS listener. The store and the
// watchers are the caller's earlier steps, so they are up before the first request.
std::shared_ptr<HttpsServer> StartLocalApiServer(const ServerDeps& deps, int port,
                                                 const LocalApiHandlers& handlers);

// The launcher endpoint: its two routes (with Cors) and Middleware on a listener that takes
// browsers without a client certificate.
std::shared_ptr<HttpsServer> StartLauncherServer(const ServerDeps& deps, int port,
                                                 const LauncherHandlers& handlers);

// The router of `routes` with Middleware installed, as a server entry.
ServeFunc MakeRoutedHandler(std::vector<Route> routes, IPRateLimiter& limiter);

}  // namespace tally::httpd
