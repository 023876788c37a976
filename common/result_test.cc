/*
 * Checks that an error keeps its kind and that a plain error is kUnknown. It also checks that
 * value_or falls back and that value() on a failure dies printing the error text.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

TEST(ResultTest, ErrorsCarryTheirKindAndTakingAMissingValueStopsWithItsText) {
  Result<int> missing = MakeError(ErrorKind::kNotFound, "no such row");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(MakeError("plain").kind, ErrorKind::kUnknown);
  EXPECT_EQ(missing.value_or(7), 7);
  EXPECT_DEATH((void)missing.value(), "the value of a failed result was taken; its error: no such row");
}

}  // namespace
}  // namespace tally
