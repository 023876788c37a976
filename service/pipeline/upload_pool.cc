#include "service/pipeline/upload_pool.h"

#include <exception>

#include "common/log.h"
#include "platform/processors.h"

namespace tally::pipeline {

UploadPool::UploadPool()
    : UploadPool(static_cast<size_t>(platform::AvailableProcessors()), kQueueCapacity) {}

UploadPool::UploadPool(size_t workers, size_t capacity) : capacity_(capacity) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] { Work(static_cast<int>(i)); });
  }
}

UploadPool::~UploadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Status UploadPool::Post(std::shared_ptr<PoolJob> job) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return MakeError(kAtCapacity);
    queue_.push_back(std::move(job));
    queued_.fetch_add(1);
  }
  wake_.notify_one();
  return Ok();
}

void UploadPool::Work(int worker) {
  for (;;) {
    std::shared_ptr<PoolJob> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1);
      running_.fetch_add(1);
    }
    try {
      job->DoWork(worker);
    } catch (const std::exception& e) {
      TLOG("upload worker {}: the job failed: {}", worker, e.what());
    } catch (...) {
      TLOG("upload worker {}: the job failed", worker);
    }
    job.reset();
    running_.fetch_sub(1);
  }
}

}  // namespace tally::pipeline
