// The upload pool: the worker pool that runs upload jobs, one worker per logical processor
// and a queue of 3000 waiting jobs by default. Created once at process start and handed to
// whoever posts; a job posted while the queue is full is refused.
#pragma once

#include <cstddef>

#include "service/archive/worker_pool.h"

namespace tally::archive {

class UploadPool : public WorkerPool {
 public:
  static constexpr size_t kQueueCapacity = 3000;

  // One worker per logical processor available to the process, queue of 3000.
  UploadPool();
  UploadPool(size_t workers, size_t capacity) : WorkerPool(workers, capacity) {}
};

}  // namespace tally::archive
