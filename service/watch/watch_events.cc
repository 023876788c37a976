/*
 * Turns event-kind bit sets and settle durations into the short texts that log lines print.
 */
#include "service/watch/watch_events.h"

#include <fmt/format.h>

namespace tally::watch {

std::string KindsText(EventKinds kinds) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{platform::kEventCreate, "CREATE"},
                {platform::kEventRemove, "REMOVE"},
                {platform::kEventWrite, "WRITE"},
                {platform::kEventRename, "RENAME"},
                {platform::kEventChmod, "CHMOD"}};
  std::string text;
  for (const auto& n : kNames) {
    // Bits are tested in table order, so the text order is fixed whatever the input: CREATE plus
    // WRITE gives "CREATE|WRITE".
    if ((kinds & n.bit) == 0) continue;
    if (!text.empty()) text.push_back('|');
    text.append(n.name);
  }
  return text;
}

std::string EventText(std::string_view path, EventKinds kinds) {
  // "{:<13}" pads the kinds to 13 characters, and "{:?}" quotes the path and escapes quotes and
  // control characters.
  return fmt::format("{:<13} {:?}", KindsText(kinds), path);
}

std::string DurationText(std::chrono::milliseconds d) {
  // Only whole seconds use "s": 3000 gives "3s", but 1500 gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace tally::watch
