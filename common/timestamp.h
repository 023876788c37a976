// A point in time with the zone offset it was taken in, as records, JSON and the database
// carry it. The zero value (IsZero) stands for "no time" and for unparseable stored texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally {

struct Timestamp {
  // Nanoseconds since 1970-01-01 00:00:00 UTC; kZeroNanos for the zero time.
  int64_t unix_nanos = kZeroNanos;
  // Offset of the local zone from UTC in seconds at that point (east positive).
  int32_t utc_offset_seconds = 0;

  // 0001-01-01 00:00:00 UTC, the zero time.
  static constexpr int64_t kZeroNanos = INT64_MIN;

  bool IsZero() const { return unix_nanos == kZeroNanos; }

  // The current time in the local zone.
  static Timestamp Now();
  // A system-clock point in the local zone.
  static Timestamp FromSystem(std::chrono::system_clock::time_point tp);

  // "2024-03-05T14:07:09.5+08:00" (RFC 3339; "Z" for UTC; fraction trimmed, up to 9 digits;
  // the zero time is "0001-01-01T00:00:00Z").
  std::string ToRfc3339() const;
  // "2024-03-05 14:07:09.5+08:00" (the database's form; UTC is "+00:00", never a letter).
  std::string ToDbText() const;
  // Parses the database's form; a text that does not parse gives the zero time. Also takes
  // "T" between date and time, a blank before the offset, "Z", a missing offset (UTC) and a
  // date alone.
  static Timestamp ParseDbText(std::string_view text);
  // Parses an RFC 3339 text ("2024-03-05T14:07:09.5+08:00", "...Z"); nullopt when it does
  // not parse.
  static std::optional<Timestamp> ParseRfc3339(std::string_view text);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace tally
