// A worker pool: a fixed set of threads taking jobs, first in first out, from a bounded queue
// of waiting jobs. Posting either refuses a job when the queue is full (Post) or waits for room
// (PostWaiting), which holds the poster back instead of losing the work.
//
// Thread-safety: posting and the counters may be called from any thread. A job that throws is
// logged and ends; its worker goes on with the next job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"

namespace tally::archive {

// One unit of work for a pool.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // Runs on a worker; `worker` numbers the worker from 0.
  virtual void DoWork(int worker) = 0;
};

// A job made of a function.
class FunctionJob : public PoolJob {
 public:
  explicit FunctionJob(std::function<void()> run) : run_(std::move(run)) {}
  void DoWork(int /*worker*/) override { run_(); }

 private:
  std::function<void()> run_;
};

class WorkerPool {
 public:
  // The refusal of a job when the queue is full.
  static constexpr char kAtCapacity[] = "Thread Pool At Capacity";

  // `name` goes into the log line of a failed job.
  WorkerPool(size_t workers, size_t capacity, std::string name = "upload");
  // Lets the workers finish the jobs still queued (none after Stop), then joins them.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` and returns at once; the error "Thread Pool At Capacity" when `capacity`
  // jobs are already waiting, or an error once the pool stops (the job is then not kept).
  Status Post(std::shared_ptr<PoolJob> job);
  // Queues `job`, waiting while `capacity` jobs are waiting; fails only once the pool stops.
  Status PostWaiting(std::shared_ptr<PoolJob> job);

  // The service's stop: refuses new jobs, wakes every waiting poster, drops the jobs still
  // queued (the service takes their work up again at its next start) and waits for the running
  // ones to end. Returns how many were dropped. Idempotent.
  size_t Stop();

  // Jobs waiting, and jobs being run; each a snapshot.
  int64_t Queued() const { return queued_.load(); }
  int64_t Running() const { return running_.load(); }
  size_t workers() const { return threads_.size(); }

 private:
  void Work(int worker) EXCLUDES(mu_);
  void JoinWorkers() EXCLUDES(join_mu_);

  const size_t capacity_;
  const std::string name_;
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> running_{0};

  Mutex mu_;
  std::condition_variable wake_;  // a job arrived, or the pool stops
  std::condition_variable room_;  // a job left the queue, or the pool stops
  std::deque<std::shared_ptr<PoolJob>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
  Mutex join_mu_;  // one caller joins the workers
};

}  // namespace tally::archive
