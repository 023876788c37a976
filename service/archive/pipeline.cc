/*
 * Builds the pipeline's parts in dependency order and stops them in the order of what feeds what.
 * The constructor gives the upload jobs' shared context the upload pool, the retry timer and the
 * outcome writer. It gives the new-file processor a poster that waits for room in the processing
 * pool. Stop ends each stage after the stages that feed it, then logs how much each one dropped.
 */
#include "service/archive/pipeline.h"

#include <memory>

#include "common/log.h"
#include "platform/processors.h"

namespace tally::archive {

// Zero means one worker per available processor: asked 0 on 8 processors gives 8, asked 3 gives 3.
size_t Pipeline::UploadWorkers(size_t asked) {
  return asked > 0 ? asked : static_cast<size_t>(platform::AvailableProcessors());
}

Pipeline::Pipeline(Deps deps, Options options)
    : watcher_(deps.prefs, watch_callbacks_, std::move(options.watch)),
      unpacker_(deps.prefs, options.base_dir, options.limits),
      upload_pool_(
          ThreadPool::Fixed("upload", UploadWorkers(options.upload_workers), options.upload_capacity)),
      retry_timer_(upload_pool_),
      processing_pool_(ThreadPool::Fixed("processing", options.processing_workers,
                                          options.processing_capacity)),
      outcome_writer_(deps.store),
      upload_context_{deps.platform,
                      deps.store,
                      std::move(deps.device_id),
                      &upload_pool_,
                      options.retry,
                      &retry_timer_,
                      &outcome_writer_},
      processor_({watcher_, deps.store, unpacker_, upload_pool_, upload_context_,
                  deps.batch_ids, deps.prefs, [this](std::function<void()> task) {
                    // PostWaiting blocks until the processing pool has room; an empty result, such
                    // as when the pool has stopped, reaches the processor as false.
                    return processing_pool_.PostWaiting(std::move(task)).has_value();
                  }}),
      retry_({deps.store, unpacker_, upload_pool_, upload_context_, deps.batch_ids}) {
  if (options.sandbox) unpacker_.UseSandbox(*options.sandbox);
}

Pipeline::~Pipeline() { Stop(); }

void Pipeline::Stop() {
  // This flag makes Stop idempotent, so the destructor does nothing after an explicit Stop.
  if (stopped_) return;
  stopped_ = true;
  watcher_.Stop();
  // Unblocks the watcher's callbacks waiting for room, so its threads can end.
  const size_t files_dropped = processing_pool_.Stop();
  watch_callbacks_.Stop();
  // The retry timer posts into the upload pool, so it is stopped before that pool.
  const size_t retries_dropped = retry_timer_.Stop();
  const size_t uploads_dropped = upload_pool_.Stop();
  outcome_writer_.Stop();  // what the uploads settled is committed
  if (retries_dropped > 0) {
    TLOG("at stop: {} uploads were waiting to be tried again; they are sent at the next start",
         retries_dropped);
  }
  if (files_dropped + uploads_dropped > 0) {
    TLOG("at stop: {} settled files and {} uploads were waiting; they are taken up at the next "
         "start",
         files_dropped, uploads_dropped);
  }
}

}  // namespace tally::archive
