// The threads that run request handlers, apart from the I/O threads: a handler may block for
// a minute on the platform while every other connection is served on.
//
// The pool keeps `min_threads` threads and starts more, up to `max_threads`, when a task is
// queued and no thread is free to take it; a thread above the minimum ends after
// `idle_timeout` without work. Tasks that find every thread busy at the maximum wait in a queue
// of at most `max_queued`; beyond that Submit refuses them. Thread-safe. The destructor runs
// the queued tasks to the end and joins every thread.
//
// Waking a thread costs more than a short handler, so tasks that arrive together do not each
// wake one: at most one thread is on its way to the queue at a time, and each thread that
// takes a task calls the next one if more are waiting. A task therefore never waits behind a
// blocked handler, and a burst of quick ones is served by the threads already running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace tally::httpd {

class HandlerPool {
 public:
  struct Options {
    size_t min_threads = 4;
    size_t max_threads = 256;
    size_t max_queued = 4096;
    std::chrono::seconds idle_timeout{30};
  };

  HandlerPool() : HandlerPool(Options()) {}
  explicit HandlerPool(Options options);
  ~HandlerPool();

  // Queues `task`; false when the queue is full (the task is dropped).
  bool Submit(std::function<void()> task);

  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

 private:
  void Work() EXCLUDES(mu_);
  void StartThread() REQUIRES(mu_);
  // A task is queued and no thread is on its way to the queue: claims an idle thread (true:
  // notify once the lock is released) or starts one.
  bool CallThread() REQUIRES(mu_);

  const Options options_;
  Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  // Ended threads waiting to be joined.
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;  // threads started and not ended
  size_t busy_ GUARDED_BY(mu_) = 0;  // threads running a task
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for work
  size_t wakes_ GUARDED_BY(mu_) = 0;      // idle threads called and not yet awake
  size_t searching_ GUARDED_BY(mu_) = 0;  // threads awake or started, on their way to the queue
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tally::httpd
