/*
 * Runs queued jobs on a fixed set of threads. Posters push onto a deque under mu_ and wake a
 * worker through wake_. Workers pop from the front, signal room_ for any blocked PostWaiting
 * caller and run the job outside the lock. Stop and the destructor both set stopping_, wake
 * everyone and join the workers; only Stop empties the queue first.
 */
#include "service/archive/worker_pool.h"

#include <exception>

#include "common/log.h"

namespace tally::archive {

WorkerPool::WorkerPool(size_t workers, size_t capacity, std::string name)
    : capacity_(capacity), name_(std::move(name)) {
  // A pool asked for zero workers gets one, so posted jobs still have a thread to run them.
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] { Work(static_cast<int>(i)); });
  }
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  JoinWorkers();
}

size_t WorkerPool::Stop() {
  std::deque<std::shared_ptr<PoolJob>> dropped;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    dropped.swap(queue_);
    // Dropped jobs never reach the decrement in Work, so the counter is reset here.
    queued_.store(0);
  }
  wake_.notify_all();
  room_.notify_all();
  JoinWorkers();
  return dropped.size();  // released here, outside the lock
}

void WorkerPool::JoinWorkers() {
  // Serialises joining when both Stop and the destructor reach it; the joinable check skips
  // threads already joined.
  MutexLock lock(&join_mu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Status WorkerPool::PostWaiting(std::shared_ptr<PoolJob> job) {
  {
    MutexLock lock(&mu_);
    room_.wait(lock.native(), [this]() REQUIRES(mu_) {
      return stopping_ || queue_.size() < capacity_;
    });
    if (stopping_) return MakeError("the pool is stopping");
    queue_.push_back(std::move(job));
    queued_.fetch_add(1);
  }
  wake_.notify_one();
  return Ok();
}

Status WorkerPool::Post(std::shared_ptr<PoolJob> job) {
  {
    MutexLock lock(&mu_);
    if (stopping_) return MakeError("the pool is stopping");
    if (queue_.size() >= capacity_) return MakeError(kAtCapacity);
    queue_.push_back(std::move(job));
    queued_.fetch_add(1);
  }
  wake_.notify_one();
  return Ok();
}

void WorkerPool::Work(int worker) {
  for (;;) {
    std::shared_ptr<PoolJob> job;
    {
      MutexLock lock(&mu_);
      wake_.wait(lock.native(), [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      // While stopping with jobs left, the worker keeps running them, which is how the destructor
      // drains the queue.
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1);
      running_.fetch_add(1);
    }
    room_.notify_one();
    try {
      job->DoWork(worker);
    } catch (const std::exception& e) {
      TLOG("{} worker {}: the job failed: {}", name_, worker, e.what());
    } catch (...) {
      TLOG("{} worker {}: the job failed", name_, worker);
    }
    job.reset();
    running_.fetch_sub(1);
  }
}

}  // namespace tally::archive
