// The local time of a moment as the system's time zone gives it.
#pragma once

#include <ctime>
#include <string>

namespace tally::platform {

struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;  // east of UTC positive
  std::string zone;             // the zone's abbreviation ("CST"), empty when unknown
};

LocalTime LocalTimeAt(std::time_t t);

}  // namespace tally::platform
