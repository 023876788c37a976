/*
 * Checks the three text helpers against exact strings: kind order, padding with path quoting, and
 * duration units.
 */
#include "service/watch/watch_events.h"

#include <gtest/gtest.h>

namespace tally::watch {
namespace {

using platform::kEventChmod;
using platform::kEventCreate;
using platform::kEventRemove;
using platform::kEventRename;
using platform::kEventWrite;

TEST(WatchEventsTest, KindsInTheirFixedOrder) {
  const std::pair<EventKinds, std::string> cases[] = {
      {0, ""},
      {kEventCreate, "CREATE"},
      {kEventWrite | kEventCreate, "CREATE|WRITE"},
      {kEventChmod | kEventRename | kEventWrite | kEventRemove | kEventCreate,
       "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
  };
  // Streaming kinds prints the failing bit set's value.
  for (const auto& [kinds, want] : cases) EXPECT_EQ(KindsText(kinds), want) << kinds;
}

TEST(WatchEventsTest, EventTextPadsKindsAndQuotesPath) {
  // "CREATE" has 6 characters, so it is padded with 7 spaces to 13, then one separating space
  // follows.
  EXPECT_EQ(EventText("/in/a.zip", kEventCreate), "CREATE        \"/in/a.zip\"");
  // Quotes and the newline in the path come out backslash-escaped.
  EXPECT_EQ(EventText("/in/\"q\"\n.zip", kEventWrite | kEventCreate),
            "CREATE|WRITE  \"/in/\\\"q\\\"\\n.zip\"");
  // Non-ASCII characters pass through unescaped.
  EXPECT_EQ(EventText("/in/发票.zip", kEventChmod), "CHMOD         \"/in/发票.zip\"");
}

TEST(WatchEventsTest, DurationText) {
  EXPECT_EQ(DurationText(std::chrono::milliseconds(3000)), "3s");
  EXPECT_EQ(DurationText(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace tally::watch
