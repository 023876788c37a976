// The settings parser on any file text: a setting it takes is within its bounds, and an error
// names the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "common/web_origin.h"
#include "fuzz/sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = !tally::fuzz::Sandbox().empty();  // unknown keys are logged
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tally::Result<tally::Settings> s = tally::ParseSettings(text, "fuzz.conf", "/base");
  if (!s) {
    if (s.error().message.rfind("fuzz.conf:", 0) != 0) std::abort();
    return 0;
  }
  for (int port : {s->api_port, s->launcher_port, s->platform_port}) {
    if (port < 1 || port > 65535) std::abort();
  }
  if (s->max_connections_per_listener < 1 || s->tls_handshake_deadline_seconds < 1 ||
      s->launcher_max_connections < 1 || s->http_write_deadline_seconds < 1 ||
      s->extract_max_entries < 1 || s->listen_address.empty() || s->token_secret.size() != 22 ||
      s->refused_watch_folders.empty()) {
    std::abort();
  }
  for (const std::string& folder : s->refused_watch_folders) {
    if (folder.empty() || folder.front() != '/') std::abort();
  }
  // Every allowed launcher origin is kept in the form a browser sends.
  for (const std::string& origin : s->AllowedLauncherOrigins()) {
    if (tally::CanonicalWebOrigin(origin) != origin) std::abort();
  }
  return 0;
}
