/*
 * Starts the service's HTTPS listeners. RunServer reads a CA certificate, a server certificate and
 * a key from a certificate folder, then starts an HttpsServer on the shared pool and limiter. The
 * two Serve helpers choose the folder and the connection limit for the local API or the launcher.
 * The two Start helpers wrap a route list with ServeRoutes and choose client verification: on for
 * the local API, off for the launcher. Any read failure gives a null server.
 */
#include "service/app/listeners.h"

#include <filesystem>

#include "common/fatal_latch.h"
#include "common/log.h"
#include "common/read_file.h"
#include "service/http/middleware.h"

namespace tally::app {

using httpd::HttpsServer;
using httpd::ServeFunc;

namespace {

std::shared_ptr<HttpsServer> RunServer(const ServerDeps& deps, const std::filesystem::path& dir,
                                       bool verify_client, int port, ServeFunc handler,
                                       int64_t max_connections) {
  // A missing CA file is only logged, while a missing certificate or key below is reported through
  // deps.fatal as a corrupt program; either way no server starts.
  auto ca = ReadWholeFile(dir / "ca.crt");
  if (!ca) {
    TLOG("ReadFile err: {}", ca.error().message);
    return nullptr;
  }
  auto cert = ReadWholeFile(dir / "server.pem");
  // The key is read only when the certificate was; otherwise the certificate's error is carried
  // forward, so one check covers both files.
  auto key = cert ? ReadWholeFile(dir / "server.key") : Result<std::string>(cert.error());
  if (!key) {
    deps.fatal.Report(
        MakeError(key.error().kind, "program corrupt! " + key.error().message, key.error().code));
    return nullptr;
  }

  httpd::TlsMaterial material;
  material.client_ca_pem = std::move(ca).value();
  material.cert_chain_pem = std::move(cert).value();
  material.key_pem = std::move(key).value();
  material.verify_client = verify_client;
  httpd::ServerOptions options;
  options.address = deps.settings.listen_address;
  options.port = port;
  options.verify_client = verify_client;
  options.limits.max_connections = static_cast<size_t>(max_connections);
  options.limits.handshake_deadline =
      std::chrono::seconds(deps.settings.tls_handshake_deadline_seconds);
  options.limits.write_deadline = std::chrono::seconds(deps.settings.http_write_deadline_seconds);
  auto server = std::make_shared<HttpsServer>(options, std::move(material), std::move(handler),
                                              deps.pool, deps.limiter);
  // The server is started before it is returned.
  server->Start();
  return server;
}

}  // namespace

std::shared_ptr<HttpsServer> ServeWithLocalApiCertificates(const ServerDeps& deps,
                                                           bool verify_client, int port,
                                                           ServeFunc handler) {
  // The local API listener uses local_cert_dir, resolved by the settings, and
  // max_connections_per_listener; the launcher listener below uses launcher_cert_dir and
  // launcher_max_connections.
  return RunServer(deps, deps.settings.Resolve(deps.settings.local_cert_dir), verify_client, port,
                   std::move(handler), deps.settings.max_connections_per_listener);
}

std::shared_ptr<HttpsServer> ServeWithLauncherCertificates(const ServerDeps& deps,
                                                           bool verify_client, int port,
                                                           ServeFunc handler) {
  return RunServer(deps, deps.settings.Resolve(deps.settings.launcher_cert_dir), verify_client,
                   port, std::move(handler), deps.settings.launcher_max_connections);
}

std::shared_ptr<HttpsServer> StartLocalApiServer(const ServerDeps& deps, int port,
                                                   std::vector<httpd::Route> routes) {
  // The local API demands client certificates (verify_client true); the launcher's listener below
  // does not.
  return ServeWithLocalApiCertificates(deps, true, port,
                              httpd::ServeRoutes(std::move(routes), deps.limiter));
}

std::shared_ptr<HttpsServer> StartLauncherServer(const ServerDeps& deps, int port,
                                                   std::vector<httpd::Route> routes) {
  return ServeWithLauncherCertificates(deps, false, port,
                          httpd::ServeRoutes(std::move(routes), deps.limiter));
}

}  // namespace tally::app
