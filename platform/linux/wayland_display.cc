/*
 * Picks the Wayland display for a user's runtime folder by scanning it for sockets named
 * "wayland-" plus a decimal number and keeping the lowest.
 */
#include "platform/linux/wayland_display.h"

#include <charconv>
#include <filesystem>
#include <optional>

namespace tally::platform {

std::string WaylandDisplayIn(const std::string& runtime_dir) {
  constexpr std::string_view kPrefix = "wayland-";
  std::optional<unsigned> lowest;
  std::error_code ec;
  // With `ec` given, a missing or unreadable folder yields no entries, so the result falls back to
  // "wayland-0".
  for (const auto& entry : std::filesystem::directory_iterator(runtime_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Skips the compositors' "wayland-N.lock" files and anything else by that prefix.
    if (name.rfind(kPrefix, 0) != 0 || !entry.is_socket(ec)) continue;
    unsigned n = 0;
    const char* last = name.data() + name.size();
    auto [end, err] = std::from_chars(name.data() + kPrefix.size(), last, n);
    // The end check rejects any suffix after the digits, so "wayland-1.lock" and "wayland-x" fall
    // out.
    if (err != std::errc() || end != last) continue;
    if (!lowest || n < *lowest) lowest = n;
  }
  return std::string(kPrefix) + std::to_string(lowest.value_or(0));
}

}  // namespace tally::platform
