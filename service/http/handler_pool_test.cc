/*
 * Tests HandlerPool with a Gate whose tasks hold their threads until it is opened. One test fills
 * the pool to its thread and queue limits and checks the refusal. The other checks that
 * destruction runs every queued task before the threads are joined.
 */
#include "service/http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tally::httpd {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their thread until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    cv_.notify_all();
    // The 30-second bound keeps a task from waiting forever if the test fails before Open, so the
    // pool's destructor cannot hang on join.
    cv_.wait_for(lock, 30s, [this] { return open_; });
    ++finished_;
    cv_.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return finished_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int finished_ = 0;
  bool open_ = false;
};

TEST(HandlerPoolTest, GrowsForBlockedTasksThenQueuesThenRefuses) {
  Gate gate;
  HandlerPool::Options options;
  options.min_threads = 1;
  options.max_threads = 3;
  options.max_queued = 2;
  HandlerPool pool(options);
  // Three blocked tasks: the pool starts threads beyond its minimum for them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitInside(3));
  // Every thread busy at the maximum: two more wait, the next is refused.
  EXPECT_TRUE(pool.Submit([&] { gate.Enter(); }));
  EXPECT_TRUE(pool.Submit([&] { gate.Enter(); }));
  // With three threads busy and two tasks queued, waiting (3) minus free (0) is 3, above
  // max_queued of 2, so Submit refuses.
  EXPECT_FALSE(pool.Submit([&] { gate.Enter(); }));
  EXPECT_EQ(gate.inside(), 3);
  gate.Open();
  EXPECT_TRUE(gate.WaitFinished(5));
  EXPECT_TRUE(pool.Submit([] {}));
}

TEST(HandlerPoolTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    HandlerPool::Options options;
    options.min_threads = 1;
    options.max_threads = 1;
    HandlerPool pool(options);
    // With one thread and the default max_queued of 4096, all 50 tasks are taken. The pool is
    // destroyed at the closing brace and must run them all.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace tally::httpd
