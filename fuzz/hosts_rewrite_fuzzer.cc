// The hosts-file rewrite on any file content: the rewritten file ends with the entry, a second
// start changes nothing, and a file it refuses is left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "fuzz/sandbox.h"
#include "service/host/hosts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (tally::fuzz::Sandbox() / "hosts").string();
  static const std::string host = tally::Settings{}.launcher_host;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  tally::fuzz::WriteFile(path, content);

  if (!tally::host::SetHosts(path, host)) {
    if (tally::fuzz::ReadFile(path) != content) std::abort();
    return 0;
  }
  const std::string once = tally::fuzz::ReadFile(path);
  const std::string entry = "127.0.0.1    " + host;
  if (once.size() < entry.size() || once.compare(once.size() - entry.size(), entry.size(), entry)) {
    std::abort();
  }
  if (!tally::host::SetHosts(path, host) || tally::fuzz::ReadFile(path) != once) std::abort();
  return 0;
}
