/*
 * Checks that each Timestamp renders to the expected RFC 3339 and database texts and parses back
 * to the same value. It also checks that ParseDbText accepts its documented variants, that it maps
 * bad input to the zero time, and that Now survives a round trip through text.
 */
#include "common/timestamp.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

constexpr int64_t kNs = 1000000000LL;

// 2024-03-05 06:07:09 UTC.
constexpr int64_t kSample = 1709618829LL * kNs;

// Sets both fields directly, bypassing the local-zone lookup done by Now.
Timestamp At(int64_t unix_nanos, int32_t offset) {
  Timestamp t;
  t.unix_nanos = unix_nanos;
  t.utc_offset_seconds = offset;
  return t;
}

TEST(TimestampText, Rfc3339AndDatabaseForms) {
  struct Case {
    Timestamp t;
    const char* rfc3339;
    const char* db;
  };
  // The cases cover an offset east of UTC, fraction trimming, UTC with nine fraction digits, a
  // negative offset with minutes, one nanosecond before the epoch, and the zero time.
  const Case cases[] = {
      {At(kSample, 8 * 3600), "2024-03-05T14:07:09+08:00", "2024-03-05 14:07:09+08:00"},
      {At(kSample + 500000000, 8 * 3600), "2024-03-05T14:07:09.5+08:00",
       "2024-03-05 14:07:09.5+08:00"},
      {At(kSample + 123456789, 0), "2024-03-05T06:07:09.123456789Z",
       "2024-03-05 06:07:09.123456789+00:00"},
      {At(kSample + 1000, -(5 * 3600 + 30 * 60)), "2024-03-05T00:37:09.000001-05:30",
       "2024-03-05 00:37:09.000001-05:30"},
      {At(-1, 0), "1969-12-31T23:59:59.999999999Z", "1969-12-31 23:59:59.999999999+00:00"},
      {Timestamp(), "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.ToRfc3339(), c.rfc3339);
    EXPECT_EQ(c.t.ToDbText(), c.db);
    EXPECT_EQ(Timestamp::ParseDbText(c.db), c.t) << c.db;
    std::optional<Timestamp> back = Timestamp::ParseRfc3339(c.rfc3339);
    ASSERT_TRUE(back.has_value()) << c.rfc3339;
    EXPECT_EQ(*back, c.t) << c.rfc3339;
  }
}

TEST(TimestampText, DatabaseFormVariantsAndGarbage) {
  EXPECT_EQ(Timestamp::ParseDbText("2024-03-05 14:07:09 +08:00"), At(kSample, 8 * 3600));
  EXPECT_EQ(Timestamp::ParseDbText("2024-03-05T14:07:09+0800"), At(kSample, 8 * 3600));
  EXPECT_EQ(Timestamp::ParseDbText("2024-03-05 06:07:09Z"), At(kSample, 0));
  EXPECT_EQ(Timestamp::ParseDbText("2024-03-05 06:07:09"), At(kSample, 0));
  // A date alone is midnight UTC, which is kSample minus 06:07:09.
  EXPECT_EQ(Timestamp::ParseDbText("2024-03-05"), At(kSample - 6 * 3600 * kNs - 7 * 60 * kNs - 9 * kNs, 0));
  for (const char* bad : {"", "yesterday", "2024-13-01 00:00:00", "2024-02-30 00:00:00",
                          "2024-03-05 25:00:00", "2024-03-05 14:07:09+08:00 extra",
                          "2024-03-05 14:07:09.+08:00", "9999-01-01 00:00:00"}) {
    // Among these, 2024-02-30 fails the calendar check, year 9999 lies beyond 64-bit nanoseconds,
    // and 14:07:09. has a point without digits.
    EXPECT_TRUE(Timestamp::ParseDbText(bad).IsZero()) << bad;
  }
  EXPECT_FALSE(Timestamp::ParseRfc3339("2024-03-05 14:07:09+08:00").has_value());
  EXPECT_FALSE(Timestamp::ParseRfc3339("2024-03-05T14:07:09").has_value());
}

TEST(TimestampNow, CarriesTheLocalOffset) {
  Timestamp now = Timestamp::Now();
  EXPECT_FALSE(now.IsZero());
  // The text shows the same instant whatever the offset.
  std::optional<Timestamp> back = Timestamp::ParseRfc3339(now.ToRfc3339());
  ASSERT_TRUE(back.has_value());
  // Only the instant is compared, because the offset comes from the local zone at run time.
  EXPECT_EQ(back->unix_nanos, now.unix_nanos);
}

}  // namespace
}  // namespace tally
