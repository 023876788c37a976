// The time text the platform wants with a launch ticket: local date and time with the
// fraction of the second, the zone's offset and abbreviation, and the monotonic clock since
// the process started, e.g. "2026-12-15 20:09:44.5 +0800 CST m=+12.000000001".
#pragma once

#include <chrono>
#include <string>

namespace tally::api {

// `wall` in the process's local zone; `since_start` is written with a sign and nine decimals.
std::string FormatLaunchTimeStamp(std::chrono::system_clock::time_point wall,
                                  std::chrono::nanoseconds since_start);

// The text for now.
std::string LaunchTimeStampNow();

}  // namespace tally::api
