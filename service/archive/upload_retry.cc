/*
 * Computes retry waits and schedules delayed tasks onto a thread pool. RetryPolicy turns a count
 * of failed attempts into a doubling, capped ceiling and draws a random wait below it.
 * TransientCause decides whether an answer deserves another try. RetryTimer keeps pending tasks in
 * a time-ordered multimap guarded by mu_, and its own thread takes each task when it is due and
 * posts it to the pool.
 */
#include "service/archive/upload_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/log.h"

namespace tally::archive {
namespace {

constexpr int kTooManyRequests = 429;
constexpr auto kFullQueueWait = std::chrono::seconds(1);

}  // namespace

std::chrono::milliseconds RetryPolicy::Ceiling(int failed) const {
  int64_t ceiling = std::max<int64_t>(first_delay.count(), 0);
  const int64_t cap = std::max<int64_t>(max_delay.count(), 0);
  // Example with first 2000, cap 30000 and failed 5: the loop doubles to 4000, 8000, 16000 and
  // 32000, and the min gives 30000. The loop stops at the cap, so large counts cannot overflow.
  for (int i = 1; i < failed && ceiling < cap; ++i) ceiling *= 2;
  return std::chrono::milliseconds(std::min(ceiling, cap));
}

std::chrono::milliseconds RetryPolicy::Delay(int failed) const {
  // Each thread has its own generator, so concurrent callers share no state and need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pick(0, Ceiling(failed).count());
  return std::chrono::milliseconds(pick(random));
}

RetryPolicy RetryPolicyFrom(const Settings& settings) {
  return RetryPolicy{static_cast<int>(settings.upload_attempts),
                     std::chrono::milliseconds(settings.upload_retry_first_delay_ms),
                     std::chrono::milliseconds(settings.upload_retry_max_delay_ms)};
}

std::string TransientCause(int http_status, bool answered) {
  if (!answered) return "no answer";
  if (http_status == kTooManyRequests || (http_status >= 500 && http_status <= 599)) {
    return fmt::format("HTTP status {}", http_status);
  }
  return "";
}

// thread_ is declared last, so Run starts only after mu_, due_ and stopping_ have been
// constructed.
RetryTimer::RetryTimer(ThreadPool& pool) : pool_(pool), thread_([this] { Run(); }) {}

RetryTimer::~RetryTimer() { Stop(); }

bool RetryTimer::PostAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    MutexLock lock(&mu_);
    if (stopping_) return false;
    due_.emplace(Clock::now() + delay, std::move(task));
  }
  changed_.notify_one();
  return true;
}

size_t RetryTimer::Stop() {
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    dropped.swap(due_);
  }
  changed_.notify_all();
  // Joining is skipped on the timer thread itself, where a join would fail.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return dropped.size();  // released here, outside the lock
}

size_t RetryTimer::Waiting() const {
  MutexLock lock(&mu_);
  return due_.size();
}

void RetryTimer::Run() {
  MutexLock lock(&mu_);
  for (;;) {
    if (stopping_) return;
    if (due_.empty()) {
      changed_.wait(lock.native());
      continue;
    }
    const Clock::time_point next = due_.begin()->first;
    if (Clock::now() < next) {
      // Sleeps until the earliest due time. An earlier PostAfter or a Stop notifies the thread,
      // and the loop recomputes.
      changed_.wait_until(lock.native(), next);
      continue;
    }
    std::function<void()> task = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.Unlock();
    // The pool may refuse it; a copy stays for the next try.
    Status posted = pool_.Post(task);
    lock.Lock();
    // Only a full queue brings a task back, one second later. The stopping check after relocking
    // drops a task taken just before Stop.
    if (!posted && !stopping_ && posted.error().message == ThreadPool::kAtCapacity) {
      due_.emplace(Clock::now() + kFullQueueWait, std::move(task));
    }
    // Any other refusal means the pool stops: the job is dropped with the others.
  }
}

}  // namespace tally::archive
