/*
 * Sizes the upload pool from the available processor count.
 */
#include "service/pipeline/upload_pool.h"

#include "platform/processors.h"

namespace tally::pipeline {

UploadPool::UploadPool()
    : UploadPool(static_cast<size_t>(platform::AvailableProcessors()), kQueueCapacity) {}

}  // namespace tally::pipeline
