/*
 * Checks FormatDuration against a table of nanosecond counts and their expected text, covering
 * unit boundaries, trailing-zero trimming, the hour and minute split and a negative value.
 */
#include "service/http/duration.h"

#include <gtest/gtest.h>

namespace tally::httpd {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, PicksTheUnitAndDropsTrailingZeros) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {850'000, "850µs"},
      {1'500, "1.5µs"},
      {999'999, "999.999µs"},
      {1'000'000, "1ms"},
      {1'520'000, "1.52ms"},
      {1'520'001, "1.520001ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1'520'000, "-1.52ms"},
  };
  // Streaming c.ns into the failure message names the failing row, since every case runs inside
  // this one test.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

}  // namespace
}  // namespace tally::httpd
