/*
 * Checks the retry policy's ceilings, its jitter and its transient-status rules. Also checks that
 * RetryTimer posts jobs in due order and drops the jobs still waiting at Stop.
 */
#include "service/archive/upload_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tally::archive {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, WaitsDoubleUpToTheCapWithFullJitter) {
  struct Case {
    RetryPolicy policy;
    std::vector<std::chrono::milliseconds> ceilings;  // after failed attempt 1, 2, ...
  };
  const Case cases[] = {
      {RetryPolicy{}, {10s, 20s, 30s, 30s}},  // the defaults: a minute at most over 4 attempts
      {RetryPolicy{4, 2s, 30s}, {2s, 4s, 8s, 16s, 30s, 30s}},
      {RetryPolicy{4, 5s, 3s}, {3s, 3s}},  // a cap below the first delay wins
      {RetryPolicy{4, 0ms, 30s}, {0ms, 0ms}},
      {RetryPolicy{100, 3600000ms, 3600000ms}, {3600000ms, 3600000ms}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.ceilings.size(); ++i) {
      const int failed = static_cast<int>(i) + 1;
      EXPECT_EQ(c.policy.Ceiling(failed), c.ceilings[i]) << failed;
    }
  }
  // Drawn anywhere from nothing to the ceiling, not always the same.
  const RetryPolicy policy{4, 1000ms, 1000ms};
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::chrono::milliseconds d = policy.Delay(1);
    EXPECT_GE(d.count(), 0);
    EXPECT_LE(d.count(), 1000);
    seen.insert(d.count());
  }
  // Two hundred draws from 1001 possible values should give well over twenty distinct ones.
  EXPECT_GT(seen.size(), 20u);
  EXPECT_EQ(RetryPolicy({4, 0ms, 0ms}).Delay(3), 0ms);
}

TEST(RetryPolicy, OnlyFailuresThatMayPassAreRetried) {
  // Without an answer, the status is ignored.
  EXPECT_EQ(TransientCause(500, false), "no answer");
  for (int status : {500, 502, 503, 504, 599, 429}) {
    EXPECT_EQ(TransientCause(status, true), "HTTP status " + std::to_string(status)) << status;
  }
  // 600 lies outside 500–599 and is not 429.
  for (int status : {200, 301, 400, 401, 403, 404, 413, 600}) {
    EXPECT_EQ(TransientCause(status, true), "") << status;
  }
}

// Records when it ran, in order.
std::function<void()> Stamp(int id, std::mutex& mu, std::vector<int>& ran) {
  return [id, &mu, &ran] {
    std::lock_guard lock(mu);
    ran.push_back(id);
  };
}

TEST(RetryTimer, PostsEachJobWhenDueAndDropsTheWaitingOnesAtStop) {
  ThreadPool pool(ThreadPool::Fixed("upload", 1, 10));
  RetryTimer timer(pool);
  std::mutex mu;
  std::vector<int> ran;
  ASSERT_TRUE(timer.PostAfter(60ms, Stamp(2, mu, ran)));
  // This job is posted after job 2 but is due sooner, so it runs first.
  ASSERT_TRUE(timer.PostAfter(0ms, Stamp(1, mu, ran)));
  // Due in an hour, so it is still waiting when Stop comes.
  ASSERT_TRUE(timer.PostAfter(1h, Stamp(3, mu, ran)));
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (ran.size() >= 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(timer.Waiting(), 1u);
  EXPECT_EQ(timer.Stop(), 1u);  // the hour-long wait does not hold the stop
  EXPECT_FALSE(timer.PostAfter(0ms, Stamp(4, mu, ran)));
  // A second Stop finds nothing left to drop.
  EXPECT_EQ(timer.Stop(), 0u);
  pool.Stop();
  // Job 3 was dropped and job 4 was refused, so only jobs 1 and 2 ran.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tally::archive
