// The one thread pool of the service's own work: request handlers, the processing of settled
// files, uploads and the watcher's callbacks each run on one, configured for its job.
//
// A pool keeps `min_threads` threads and starts more, up to `max_threads`, when a task is
// queued and no thread is free to take it; a thread above the minimum ends after
// `idle_timeout` without work (a pool with min_threads == max_threads is a fixed set of
// workers). Tasks run first in first out. Tasks that find every thread busy at the maximum wait
// in a queue of at most `max_queued`; beyond that Post refuses them and PostWaiting holds the
// poster back until there is room.
//
// Waking a thread costs more than a short task, so tasks that arrive together do not each wake
// one: at most one thread is on its way to the queue at a time, and each thread that takes a
// task calls the next one if more are waiting. A task therefore never waits behind a blocked
// one, and a burst of quick ones is served by the threads already running.
//
// Thread-safety: every member may be called from any thread. A task that throws is logged and
// ends; its thread goes on with the next task. The destructor runs the tasks still queued (none
// after Stop) and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"

namespace tally {

class ThreadPool {
 public:
  // A queue without bound (the posters bound the work themselves).
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  struct Options {
    std::string name = "pool";  // names the pool in the log line of a failed task
    size_t min_threads = 1;
    size_t max_threads = 1;
    size_t max_queued = kUnbounded;
    std::chrono::seconds idle_timeout{30};
  };

  // The refusal of a task when the queue is full.
  static constexpr char kAtCapacity[] = "Thread Pool At Capacity";

  // A fixed set of `threads` workers (at least one) with a queue of `max_queued`.
  static Options Fixed(std::string name, size_t threads, size_t max_queued);

  explicit ThreadPool(Options options);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task` and returns at once; the error "Thread Pool At Capacity" when the queue is
  // full, or an error once the pool stops (the task is then dropped).
  Status Post(std::function<void()> task) EXCLUDES(mu_);
  // Queues `task`, waiting while the queue is full; fails only once the pool stops.
  Status PostWaiting(std::function<void()> task) EXCLUDES(mu_);

  // The service's stop: refuses new tasks, wakes every waiting poster, drops the tasks still
  // queued (their work is taken up again at the next start) and waits for the running ones to
  // end. Returns how many were dropped. Idempotent.
  size_t Stop() EXCLUDES(mu_);

  // Tasks waiting, and tasks being run; each a snapshot.
  int64_t Queued() const { return queued_.load(); }
  int64_t Running() const { return running_.load(); }
  size_t max_threads() const { return options_.max_threads; }

 private:
  void Work(size_t number) EXCLUDES(mu_);
  void StartThread() REQUIRES(mu_);
  // A task is queued and no thread is on its way to the queue: claims an idle thread (true:
  // notify once the lock is released) or starts one.
  bool CallThread() REQUIRES(mu_);
  // One more task would exceed the queue.
  bool Full() const REQUIRES(mu_);
  // Queues `task` (room checked by the caller) and calls a thread when none is coming; true:
  // notify once the lock is released.
  bool Enqueue(std::function<void()> task) REQUIRES(mu_);
  void JoinThreads() EXCLUDES(mu_);

  const Options options_;
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> running_{0};

  mutable Mutex mu_;
  std::condition_variable wake_;  // a thread is called, or the pool stops
  std::condition_variable room_;  // a task ended or left the queue, or the pool stops
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  // Ended threads waiting to be joined.
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);
  size_t started_ GUARDED_BY(mu_) = 0;  // threads ever started: numbers them in the log
  size_t live_ GUARDED_BY(mu_) = 0;     // threads started and not ended
  size_t busy_ GUARDED_BY(mu_) = 0;     // threads running a task
  size_t idle_ GUARDED_BY(mu_) = 0;     // threads waiting for work
  size_t wakes_ GUARDED_BY(mu_) = 0;      // idle threads called and not yet awake
  size_t searching_ GUARDED_BY(mu_) = 0;  // threads awake or started, on their way to the queue
  size_t posters_waiting_ GUARDED_BY(mu_) = 0;  // PostWaiting callers waiting for room
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tally
