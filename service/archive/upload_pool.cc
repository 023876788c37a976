/*
 * Builds the default upload pool: one worker per available processor and kQueueCapacity waiting
 * jobs.
 */
#include "service/archive/upload_pool.h"

#include "platform/processors.h"

namespace tally::archive {

UploadPool::UploadPool()
    : UploadPool(static_cast<size_t>(platform::AvailableProcessors()), kQueueCapacity) {}

}  // namespace tally::archive
