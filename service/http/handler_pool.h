// The threads that run request handlers, apart from the I/O threads: a handler may block for
// a minute on the platform while every other connection is served on.
//
// The pool keeps `min_threads` threads and starts more, up to `max_threads`, whenever a task
// arrives and no thread is idle; a thread above the minimum ends after `idle_timeout` without
// work. Tasks that find every thread busy at the maximum wait in a queue of at most
// `max_queued`; beyond that Submit refuses them. Thread-safe. The destructor runs the queued
// tasks to the end and joins every thread.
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

  const Options options_;
  Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  // Ended threads waiting to be joined.
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;  // threads started and not ended
  size_t busy_ GUARDED_BY(mu_) = 0;  // threads running a task
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tally::httpd
