#include "service/http/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tally::httpd {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
struct ManualClock {
  TokenBucket::Clock::time_point now = TokenBucket::Clock::time_point() + 1h;
  TokenBucket::Now Reader() {
    return [this] { return now; };
  }
};

TEST(TokenBucketTest, StartsFullRefillsAtTheRateAndCapsAtTheBurst) {
  auto t0 = TokenBucket::Clock::time_point() + 1h;
  TokenBucket bucket(5, 10, t0);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.Allow(t0)) << i;
  EXPECT_FALSE(bucket.Allow(t0));
  // 5 per second: one token after 200 ms, not before.
  EXPECT_FALSE(bucket.Allow(t0 + 199ms));
  EXPECT_TRUE(bucket.Allow(t0 + 200ms));
  EXPECT_FALSE(bucket.Allow(t0 + 200ms));
  // A long pause fills the bucket up to the burst and no further.
  auto later = t0 + 1h;
  int allowed = 0;
  while (bucket.Allow(later)) ++allowed;
  EXPECT_EQ(allowed, 10);
  // A clock reading from before the last one adds nothing.
  EXPECT_FALSE(bucket.Allow(t0));
}

TEST(IPRateLimiterTest, OneBucketPerAddressUntilForgotten) {
  ManualClock clock;
  IPRateLimiter limiter(5, 10, clock.Reader());
  auto a = limiter.GetLimiter("127.0.0.1:5000");
  EXPECT_EQ(limiter.GetLimiter("127.0.0.1:5000"), a);
  EXPECT_NE(limiter.GetLimiter("127.0.0.1:5001"), a);
  EXPECT_NE(limiter.GetLimiter("[::1]:5000"), a);
  EXPECT_EQ(limiter.size(), 3u);

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a->Allow());
  EXPECT_FALSE(limiter.GetLimiter("127.0.0.1:5000")->Allow());
  // The buckets go by the limiter's clock: one token back after 200 ms of it.
  clock.now += 199ms;
  EXPECT_FALSE(a->Allow());
  clock.now += 1ms;
  EXPECT_TRUE(a->Allow());
  EXPECT_FALSE(a->Allow());

  limiter.Forget("127.0.0.1:5000");
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_TRUE(limiter.GetLimiter("127.0.0.1:5000")->Allow());  // a fresh, full bucket
  limiter.Forget("never-seen:1");
  EXPECT_EQ(limiter.size(), 3u);
}

// The first requests of a connection arrive together (HTTP/2): they must share one bucket,
// or more than the burst would pass.
TEST(IPRateLimiterTest, ConcurrentFirstRequestsShareOneBucket) {
  ManualClock clock;  // stands still: no token comes back while the threads run
  for (int round = 0; round < 50; ++round) {
    IPRateLimiter limiter(5, 10, clock.Reader());
    std::atomic<int> allowed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 11; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (limiter.GetLimiter("10.0.0.1:4000")->Allow()) ++allowed;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(allowed.load(), 10) << "round " << round;
  }
}

}  // namespace
}  // namespace tally::httpd
