/*
 * Exercises ThreadPool through its public calls: Post, PostWaiting, Stop, Running, Queued and
 * destruction. Gate and Job hold tasks on their threads, so each test can put the pool into a
 * known state (every worker busy, queue full) before checking what is accepted, refused, run or
 * dropped. WaitFor polls the observable counts because workers change them asynchronously.
 * FixedPoolTest points the process log at a fresh temporary folder so that a worker's failure line
 * can be read back.
 */
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tests/support/log_text.h"

namespace tally {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their thread until released.
class Gate {
 public:
  // Counts the caller in and wakes any WaitInside, then blocks until Open or until 30 s pass; the
  // timeout keeps a forgotten Open from holding the pool's threads forever.
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [this] { return open_; });
    ++finished_;
    cv_.notify_all();
  }
  // True once at least n tasks are inside Enter; false after 20 s, which the tests treat as a
  // failure.
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return finished_ >= n; });
  }
  // Releases every current and later Enter, since open_ is never reset.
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

TEST(ThreadPoolTest, GrowsForBlockedTasksThenQueuesThenRefuses) {
  Gate gate;
  ThreadPool::Options options;
  options.min_threads = 1;
  options.max_threads = 3;
  options.max_queued = 2;
  ThreadPool pool(options);
  // Three blocked tasks: the pool starts threads beyond its minimum for them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post([&] { gate.Enter(); }).has_value());
  // All three must be inside before the next posts; this proves the pool grew to three threads, so
  // posts 4 and 5 can only queue.
  ASSERT_TRUE(gate.WaitInside(3));
  // Every thread busy at the maximum: two more wait, the next is refused.
  EXPECT_TRUE(pool.Post([&] { gate.Enter(); }).has_value());
  EXPECT_TRUE(pool.Post([&] { gate.Enter(); }).has_value());
  // Three running plus two queued fills max_threads plus max_queued, so this sixth task is
  // refused.
  EXPECT_FALSE(pool.Post([&] { gate.Enter(); }).has_value());
  EXPECT_EQ(gate.inside(), 3);
  gate.Open();
  // The five accepted tasks finish once the gate opens, which frees room, so the following post is
  // accepted.
  EXPECT_TRUE(gate.WaitFinished(5));
  EXPECT_TRUE(pool.Post([] {}).has_value());
}

TEST(ThreadPoolTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    ThreadPool::Options options;
    options.min_threads = 1;
    options.max_threads = 1;
    ThreadPool pool(options);
    // With one worker, some of the 50 posts may still be queued when the pool leaves scope; the
    // count after the block shows destruction runs them rather than dropping them.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }).has_value());
  }
  EXPECT_EQ(ran.load(), 50);
}

// Waits (briefly polling) until `done` holds; false after 30 s.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  // Checks every 2 ms; the final check after the deadline keeps a condition that became true
  // during the last sleep from reading as a timeout.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  return done();
}

// Notes its number when it runs; waits for `gate` first when it has one; throws on request.
enum class Throw { kNone, kException, kOther };
// The task captures ran and mu by reference, so both must outlive it; the id is recorded before
// any throw, so failing jobs also appear in the run order.
std::function<void()> Job(int id, std::vector<int>& ran, std::mutex& mu,
                          std::shared_future<void> gate = {}, Throw what = Throw::kNone) {
  return [id, &ran, &mu, gate = std::move(gate), what] {
    // A default-constructed shared_future is not valid, so a job without a gate runs at once.
    if (gate.valid()) gate.wait();
    {
      std::lock_guard lock(mu);
      ran.push_back(id);
    }
    if (what == Throw::kException) throw std::runtime_error("broken job");
    if (what == Throw::kOther) throw 7;
  };
}

class FixedPoolTest : public ::testing::Test {
 protected:
  // A random suffix keeps concurrent runs from sharing a folder; the log is reopened into it so
  // LogText reads this test's lines only.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tally-pool-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string LogText() {
    std::ifstream in(dir_ / "rpa.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Copies under the lock because workers append to ran_ concurrently.
  std::vector<int> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<int> ran_;
};

TEST_F(FixedPoolTest, QueuesInOrderAndRefusesBeyondCapacity) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // As these tests use it, Fixed takes a name, a worker count and a queue capacity: here one
  // worker and three slots.
  ThreadPool pool(ThreadPool::Fixed("upload", 1, 3));

  ASSERT_TRUE(pool.Post(Job(0, ran_, mu_, gate)).has_value());
  // Job 0 must leave the queue before jobs 1 to 3 are posted, so those three fill exactly the
  // three slots.
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 1 && pool.Queued() == 0; }));
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(pool.Post(Job(id, ran_, mu_, gate)).has_value());
  }
  EXPECT_EQ(pool.Queued(), 3);
  EXPECT_EQ(pool.Running(), 1);

  // The worker is busy and three jobs wait: the next one is refused and never runs.
  Status refused = pool.Post(Job(4, ran_, mu_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Thread Pool At Capacity");
  EXPECT_EQ(pool.Queued(), 3);

  open.set_value();
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 4 && pool.Running() == 0; }));
  // A single worker takes jobs in posting order, so they run first in, first out.
  EXPECT_EQ(Ran(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.Queued(), 0);

  // Room again once the queue has drained.
  EXPECT_TRUE(pool.Post(Job(5, ran_, mu_)).has_value());
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 5; }));
}

TEST_F(FixedPoolTest, WorkersRunSideBySide) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  ThreadPool pool(ThreadPool::Fixed("upload", 3, 10));
  for (int id = 0; id < 4; ++id) {
    ASSERT_TRUE(pool.Post(Job(id, ran_, mu_, gate)).has_value());
  }
  // Three workers take three jobs at once; the fourth waits for one of them.
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 3 && pool.Queued() == 1; }));
  open.set_value();
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 4 && pool.Running() == 0; }));
}

TEST_F(FixedPoolTest, AWorkerSurvivesFailingJobs) {
  ThreadPool pool(ThreadPool::Fixed("upload", 1, 10));
  // One job throws a std::exception and one throws an int; job 3 still running afterwards shows
  // the single worker outlived both.
  ASSERT_TRUE(pool.Post(Job(1, ran_, mu_, std::shared_future<void>{},
                                              Throw::kException))
                  .has_value());
  ASSERT_TRUE(pool.Post(Job(2, ran_, mu_, std::shared_future<void>{},
                                              Throw::kOther))
                  .has_value());
  ASSERT_TRUE(pool.Post(Job(3, ran_, mu_)).has_value());
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 3 && pool.Running() == 0; }));
  EXPECT_EQ(Ran(), (std::vector<int>{1, 2, 3}));
  // The failure is logged with the worker's name and the job's error.
  EXPECT_TRUE(OneLineHas(LogText(), "upload worker 0", "broken job")) << LogText();
}

TEST_F(FixedPoolTest, PostingThatWaitsHoldsThePosterBackAndLosesNothing) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // One worker and two slots: job 0 runs held at the gate, and jobs 1 and 2 fill the queue.
  ThreadPool pool(ThreadPool::Fixed("processing", 1, 2));
  ASSERT_TRUE(pool.Post(Job(0, ran_, mu_, gate)).has_value());
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 1; }));
  for (int id = 1; id <= 2; ++id) {
    ASSERT_TRUE(pool.PostWaiting(Job(id, ran_, mu_, gate)).has_value());
  }
  // The queue is full: the third poster waits instead of being refused.
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    EXPECT_TRUE(pool.PostWaiting(Job(3, ran_, mu_)).has_value());
    posted = true;
  });
  // A 200 ms wait that ends without the flag shows the poster is blocked inside PostWaiting rather
  // than refused.
  EXPECT_FALSE(WaitFor([&] { return posted.load(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(pool.Queued(), 2);
  open.set_value();
  // Opening the gate lets the worker drain the queue, which frees a slot for the poster's job.
  poster.join();
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 4 && pool.Running() == 0; }));
  EXPECT_EQ(Ran(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(FixedPoolTest, StopDropsWhatWaitsWakesWaitingPostersAndLetsTheRunningEnd) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  ThreadPool pool(ThreadPool::Fixed("processing", 1, 2));
  ASSERT_TRUE(pool.Post(Job(0, ran_, mu_, gate)).has_value());
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 1; }));
  ASSERT_TRUE(pool.Post(Job(1, ran_, mu_)).has_value());
  ASSERT_TRUE(pool.Post(Job(2, ran_, mu_)).has_value());
  std::promise<Status> waited;
  // The poster may reach PostWaiting before or after Stop starts; either way it must return
  // refused.
  std::thread poster([&] { waited.set_value(pool.PostWaiting(Job(3, ran_, mu_))); });
  // Stop runs on its own thread because it blocks until job 0, held at the gate, has finished.
  std::future<size_t> dropped = std::async(std::launch::async, [&] { return pool.Stop(); });
  // The poster is refused at once; the stop waits for the running task alone.
  Status refused = waited.get_future().get();
  poster.join();
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(dropped.wait_for(100ms), std::future_status::timeout);
  open.set_value();
  // Stop returns the number of queued jobs it dropped, jobs 1 and 2; the refused job 3 is not
  // counted.
  EXPECT_EQ(dropped.get(), 2u);
  EXPECT_EQ(Ran(), (std::vector<int>{0}));
  EXPECT_FALSE(pool.Post(Job(4, ran_, mu_)).has_value());
  // Once the pool is stopped, posts stay refused and a second Stop finds nothing to drop.
  EXPECT_EQ(pool.Stop(), 0u);
}

}  // namespace
}  // namespace tally
