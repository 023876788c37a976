#include "platform/local_time.h"

#include <windows.h>

#include <string>

#include "win_text.h"

namespace tally::platform {

LocalTime LocalTimeAt(std::time_t t) {
  LocalTime out;
  ::localtime_s(&out.fields, &t);
  std::tm as_utc = out.fields;
  out.utc_offset_seconds = static_cast<long>(::_mkgmtime(&as_utc) - t);
  // Windows names zones in full ("China Standard Time"); the abbreviation is made of the
  // capitals of the name in force, as the zone databases abbreviate most of them.
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  const wchar_t* name = which == TIME_ZONE_ID_DAYLIGHT && out.fields.tm_isdst > 0
                            ? zone.DaylightName : zone.StandardName;
  for (const char c : win::Utf8(name)) {
    if (c >= 'A' && c <= 'Z') out.zone.push_back(c);
  }
  return out;
}

}  // namespace tally::platform
