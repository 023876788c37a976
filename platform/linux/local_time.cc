/*
 * Converts a time_t into local calendar fields with localtime_r, keeping the UTC offset and zone
 * abbreviation it reports.
 */
#include "platform/local_time.h"

namespace tally::platform {

LocalTime LocalTimeAt(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.fields);
  out.utc_offset_seconds = out.fields.tm_gmtoff;
  // tm_zone can be null, in which case zone keeps its default value.
  if (out.fields.tm_zone != nullptr) out.zone = out.fields.tm_zone;
  return out;
}

}  // namespace tally::platform
