// The upload pool: a fixed set of worker threads taking jobs, first in first out, from a
// bounded queue of waiting jobs. Created once at process start and handed to whoever posts.
//
// Thread-safety: Post and the counters may be called from any thread. A job that throws is
// logged and ends; its worker goes on with the next job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"

namespace tally::pipeline {

// One unit of work for the pool.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // Runs on a worker; `worker` numbers the worker from 0.
  virtual void DoWork(int worker) = 0;
};

class UploadPool {
 public:
  static constexpr size_t kQueueCapacity = 3000;
  // The refusal of a job when the queue is full.
  static constexpr char kAtCapacity[] = "Thread Pool At Capacity";

  // One worker per logical processor available to the process, queue of 3000.
  UploadPool();
  UploadPool(size_t workers, size_t capacity);
  // Lets the workers finish the jobs already queued, then joins them. The service never
  // ends its pool; tests and benchmarks do.
  ~UploadPool();

  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // Queues `job` and returns at once; the error "Thread Pool At Capacity" when `capacity`
  // jobs are already waiting (the job is then not kept).
  Status Post(std::shared_ptr<PoolJob> job);

  // Jobs waiting, and jobs being run; each a snapshot.
  int64_t Queued() const { return queued_.load(); }
  int64_t Running() const { return running_.load(); }
  size_t workers() const { return threads_.size(); }

 private:
  void Work(int worker);

  const size_t capacity_;
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> running_{0};

  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable wake_;
  std::deque<std::shared_ptr<PoolJob>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tally::pipeline
