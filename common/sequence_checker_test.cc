#include "common/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace tally {
namespace {

TEST(SequenceCheckerTest, BoundToTheFirstThreadUntilDetached) {
  SequenceChecker checker;
  bool other = true;
  std::thread([&] { other = checker.CalledOnValidSequence(); }).join();
  EXPECT_TRUE(other);  // the first caller binds it
  EXPECT_FALSE(checker.CalledOnValidSequence());
  checker.Detach();
  EXPECT_TRUE(checker.CalledOnValidSequence());
  EXPECT_TRUE(checker.CalledOnValidSequence());
  std::thread([&] { other = checker.CalledOnValidSequence(); }).join();
  EXPECT_FALSE(other);
}

#ifndef NDEBUG
// The checked builds (assertions on) stop at the misuse itself.
TEST(SequenceCheckerDeathTest, ACheckFromAnotherThreadAborts) {
  EXPECT_DEATH(
      {
        SequenceChecker checker;
        TALLY_CHECK_SEQUENCE(checker);
        std::thread([&] { TALLY_CHECK_SEQUENCE(checker); }).join();
      },
      "CalledOnValidSequence");
}
#endif

}  // namespace
}  // namespace tally
