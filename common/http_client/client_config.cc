/*
 * Builds the platform client's configuration from settings: the certificate folder, host, port and
 * whole-request time-out come from them, and the other limits keep their defaults.
 */
#include "common/http_client/client_config.h"

#include "common/settings.h"

namespace tally::http {

ClientConfig PlatformClientConfig(const Settings& settings, FatalLatch& fatal) {
  ClientConfig config;
  // The three key files have fixed names inside the resolved folder.
  const std::filesystem::path dir = settings.Resolve(settings.platform_cert_dir);
  config.ca_file = dir / "ca.crt";
  config.cert_file = dir / "client.pem";
  config.key_file = dir / "client.key";
  config.host = settings.platform_host;
  config.port = settings.platform_port;
  config.request_timeout = std::chrono::seconds(settings.platform_timeout_seconds);
  config.fatal = &fatal;
  return config;
}

}  // namespace tally::http
