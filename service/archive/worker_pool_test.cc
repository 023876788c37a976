/*
 * Exercises the worker pool through UploadPool and through a named WorkerPool. The tests cover
 * ordering and capacity refusal, parallel workers, survival of throwing jobs, and posting that
 * blocks until room appears. Jobs block on a shared future until the test opens it, so a test can
 * hold workers busy and count queued and running jobs exactly. Each test logs to a fresh temporary
 * directory, so the log line of a failed job can be read back.
 */
#include "service/archive/upload_pool.h"

#include <gtest/gtest.h>

#include <chrono>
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

namespace tally::archive {
namespace {

using namespace std::chrono_literals;

// Waits (briefly polling) until `done` holds; false after 30 s.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  // One last check after the deadline, so a condition met during the final sleep still counts.
  return done();
}

// Notes its number when it runs; waits for `gate` first when it has one; throws on request.
class Job : public PoolJob {
 public:
  enum class Throw { kNone, kException, kOther };
  Job(int id, std::vector<int>& ran, std::mutex& mu, std::shared_future<void> gate = {},
      Throw what = Throw::kNone)
      : id_(id), ran_(ran), mu_(mu), gate_(std::move(gate)), throw_(what) {}

  void DoWork(int) override {
    // Holds the worker until the test fulfils the promise.
    if (gate_.valid()) gate_.wait();
    {
      std::lock_guard lock(mu_);
      // The id is recorded before any throw, so a failing job still shows in the run order.
      ran_.push_back(id_);
    }
    if (throw_ == Throw::kException) throw std::runtime_error("broken job");
    if (throw_ == Throw::kOther) throw 7;
  }

 private:
  int id_;
  std::vector<int>& ran_;
  std::mutex& mu_;
  std::shared_future<void> gate_;
  Throw throw_;
};

class UploadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps concurrent test runs from sharing a log file.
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

  std::vector<int> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<int> ran_;
};

TEST_F(UploadPoolTest, QueuesInOrderAndRefusesBeyondCapacity) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  UploadPool pool(1, 3);

  ASSERT_TRUE(pool.Post(std::make_shared<Job>(0, ran_, mu_, gate)).has_value());
  // Waiting until job 0 has left the queue means the next three posts fill the queue exactly to
  // capacity 3.
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 1 && pool.Queued() == 0; }));
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(pool.Post(std::make_shared<Job>(id, ran_, mu_, gate)).has_value());
  }
  EXPECT_EQ(pool.Queued(), 3);
  EXPECT_EQ(pool.Running(), 1);

  // The worker is busy and three jobs wait: the next one is refused and never runs.
  Status refused = pool.Post(std::make_shared<Job>(4, ran_, mu_));
  ASSERT_FALSE(refused.has_value());
  // The refusal text is kAtCapacity, which RetryTimer matches in order to re-queue a retry.
  EXPECT_EQ(refused.error().message, "Thread Pool At Capacity");
  EXPECT_EQ(pool.Queued(), 3);

  open.set_value();
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 4 && pool.Running() == 0; }));
  // A single worker takes jobs first in first out, so they run in posting order.
  EXPECT_EQ(Ran(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.Queued(), 0);

  // Room again once the queue has drained.
  EXPECT_TRUE(pool.Post(std::make_shared<Job>(5, ran_, mu_)).has_value());
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 5; }));
}

TEST_F(UploadPoolTest, WorkersRunSideBySide) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  UploadPool pool(3, 10);
  for (int id = 0; id < 4; ++id) {
    ASSERT_TRUE(pool.Post(std::make_shared<Job>(id, ran_, mu_, gate)).has_value());
  }
  // Three workers take three jobs at once; the fourth waits for one of them.
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 3 && pool.Queued() == 1; }));
  open.set_value();
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 4 && pool.Running() == 0; }));
}

TEST_F(UploadPoolTest, AWorkerSurvivesFailingJobs) {
  UploadPool pool(1, 10);
  ASSERT_TRUE(pool.Post(std::make_shared<Job>(1, ran_, mu_, std::shared_future<void>{},
                                              Job::Throw::kException))
                  .has_value());
  ASSERT_TRUE(pool.Post(std::make_shared<Job>(2, ran_, mu_, std::shared_future<void>{},
                                              Job::Throw::kOther))
                  .has_value());
  ASSERT_TRUE(pool.Post(std::make_shared<Job>(3, ran_, mu_)).has_value());
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 3 && pool.Running() == 0; }));
  EXPECT_EQ(Ran(), (std::vector<int>{1, 2, 3}));
  // The default pool name "upload" and the worker number 0 lead the logged message.
  EXPECT_NE(LogText().find("upload worker 0: the job failed: broken job"), std::string::npos);
}

TEST_F(UploadPoolTest, PostingThatWaitsHoldsThePosterBackAndLosesNothing) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // One worker, capacity 2 and its own name, in order to exercise PostWaiting.
  WorkerPool pool(1, 2, "processing");
  ASSERT_TRUE(pool.Post(std::make_shared<Job>(0, ran_, mu_, gate)).has_value());
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 1; }));
  for (int id = 1; id <= 2; ++id) {
    ASSERT_TRUE(pool.PostWaiting(std::make_shared<Job>(id, ran_, mu_, gate)).has_value());
  }
  // The queue is full: the third poster waits instead of being refused.
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    EXPECT_TRUE(pool.PostWaiting(std::make_shared<Job>(3, ran_, mu_)).has_value());
    posted = true;
  });
  // Expected to be false: after 200 ms the third poster is still blocked on room_.
  EXPECT_FALSE(WaitFor([&] { return posted.load(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(pool.Queued(), 2);
  open.set_value();
  // Opening the gate lets the worker finish job 0 and take job 1, which frees room for the blocked
  // poster.
  poster.join();
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 4 && pool.Running() == 0; }));
  // Job 3 had to wait but was queued rather than lost, and it ran last.
  EXPECT_EQ(Ran(), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tally::archive
