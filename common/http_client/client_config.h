// What one HTTPS client needs to know: its key material, its usual peer and the limits of its
// transport. The service builds one from its settings for the platform; the desktop program
// builds another for the local API with its own certificate folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tally {
class FatalLatch;
struct Settings;
}

namespace tally::http {

struct ClientConfig {
  // PEM files: the only trusted authority, the client certificate and its private key.
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;

  // The peer that callers usually address (the request operations take host and port).
  std::string host;
  int port = 443;

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(10)};
  // Whole request, from the start to the end of the answer body. Tests make it short.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  std::chrono::seconds tcp_keepalive{180};
  std::chrono::seconds idle_timeout{120};

  int max_idle_total = 150;     // idle connections kept, in all
  int max_idle_per_host = 100;  // idle connections kept per host
  int max_per_host = 100;       // connections open to one host at once; more requests wait
  int max_redirects = 10;

  // Where unreadable key material is reported as a failure the process cannot go on after
  // (the service cannot work without it). Null (the desktop program): the failure is only a
  // diagnostic line. Either way the transport is not built.
  FatalLatch* fatal = nullptr;

  // Where the client's diagnostic lines go. The service writes them to its log; the desktop
  // program, which has no log, writes every one of them to standard output.
  enum class Diagnostics { kServiceLog, kStandardOutput };
  Diagnostics diagnostics = Diagnostics::kServiceLog;
};

// The service's client for the remote platform: "<platform_cert_dir>/ca.crt", "client.pem",
// "client.key", the platform host and port and the whole-request time-out from `settings`;
// unreadable key material is reported to `fatal`.
ClientConfig PlatformClientConfig(const Settings& settings, FatalLatch& fatal);

}  // namespace tally::http
