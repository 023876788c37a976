// Retrying uploads that failed for a passing reason (no answer, HTTP 5xx, HTTP 429): how many
// attempts a file gets and how long it waits before each new one (exponential back-off with
// full jitter), and the timer that holds a waiting retry off the upload workers until it is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/settings.h"
#include "common/thread_pool.h"

namespace tally::archive {

struct RetryPolicy {
  int attempts = 4;  // attempts in all, the first one included; 1 never retries
  std::chrono::milliseconds first_delay{10000};
  std::chrono::milliseconds max_delay{30000};

  // The longest wait before the attempt that follows failed attempt `failed` (from 1):
  // first_delay doubled for each attempt after the first, never above max_delay.
  std::chrono::milliseconds Ceiling(int failed) const;
  // A wait drawn evenly from [0, Ceiling(failed)] (full jitter: retries of many files that
  // failed together spread out instead of arriving together again).
  std::chrono::milliseconds Delay(int failed) const;
};

// The policy of the installation's settings.
RetryPolicy RetryPolicyFrom(const Settings& settings);

// Why an answer is worth another attempt: a text for the log, empty when the answer is final
// (a success, a refusal by the platform, or an answer that cannot be read).
std::string TransientCause(int http_status, bool answered);

// Posts tasks to a pool once their delay has passed, from one thread of its own, so that a
// waiting retry holds no worker. A job that finds the pool's queue full waits one second more.
//
// Thread-safety: PostAfter from any thread; Stop from one.
class RetryTimer {
 public:
  explicit RetryTimer(ThreadPool& pool);
  // Stops first.
  ~RetryTimer();

  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  // Hands `task` to the pool after `delay`; false once the timer stops (the task is not kept).
  bool PostAfter(std::chrono::milliseconds delay, std::function<void()> task) EXCLUDES(mu_);

  // Drops the jobs still waiting and ends the thread; returns how many were dropped.
  // Idempotent.
  size_t Stop() EXCLUDES(mu_);

  // Jobs waiting for their time; a snapshot.
  size_t Waiting() const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  void Run() EXCLUDES(mu_);

  ThreadPool& pool_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // a job arrived, or the timer stops
  std::multimap<Clock::time_point, std::function<void()>> due_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tally::archive
