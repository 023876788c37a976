// The watch-and-upload pipeline as one object: the watcher with the threads its settle
// callbacks run on, the extraction, the processing pool, the upload pool and the new-file
// processing that joins them. Made once by the service (and by each test that needs the
// pipeline), it owns its threads and queues and stops them in the order of what feeds what.
//
// An archive crosses three hand-offs: the watcher's event thread notices a file and its settle
// timer hands it to a callback thread; the callback posts the archive's processing task to
// the processing pool (waiting for room, so a burst slows the watcher and loses nothing); the
// processing task records, unpacks and posts the archive's uploads to the upload pool, whose
// workers settle the files and complete the archive. An upload that failed for a passing
// reason waits on the retry timer's thread, not on a worker, and is posted to the pool again.
//
// Thread-safety: the accessors may be used from any thread; Stop from one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/thread_pool.h"
#include "service/archive/failed_files_retry.h"
#include "service/archive/new_file_processor.h"
#include "service/archive/upload_job.h"
#include "service/archive/upload_retry.h"
#include "service/extract/sandboxed_extraction.h"
#include "service/extract/archive_unpacker.h"
#include "service/identity/batch_id.h"
#include "service/preferences/preferences.h"
#include "service/remote/platform_api.h"
#include "service/store/store.h"
#include "service/watch/folder_watcher.h"

namespace tally::archive {

class Pipeline {
 public:
  // Uploads waiting for a worker before a new one is refused (and settles as failed).
  static constexpr size_t kUploadQueueCapacity = 3000;

  // Each must outlive the pipeline.
  struct Deps {
    prefs::Preferences& prefs;
    store::Store& store;
    remote::PlatformApi& platform;  // its force-update hook runs on an upload worker
    identity::BatchIdGenerator& batch_ids;
    std::function<std::string()> device_id;
  };
  struct Options {
    std::string base_dir;  // the extraction folder's default lies below it
    watch::FolderWatcher::Options watch;
    extract::ExtractLimits limits;
    size_t upload_workers = 0;  // 0: one per logical processor
    size_t upload_capacity = kUploadQueueCapacity;
    size_t processing_workers = 2;
    size_t processing_capacity = 64;
    // Uploads that fail for a passing reason are retried by these rules.
    RetryPolicy retry;
    // Archives are unpacked in a sandboxed process with these options; without, in this one.
    std::optional<extract::SandboxOptions> sandbox;
  };

  Pipeline(Deps deps, Options options);
  // Stops first.
  ~Pipeline();

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  watch::FolderWatcher& watcher() { return watcher_; }
  NewFileProcessor& processor() { return processor_; }
  // Sends an archive's failed files again; called by the local API, which stops before the
  // pipeline.
  FailedFilesRetry& failed_files_retry() { return retry_; }
  ThreadPool& uploads() { return upload_pool_; }
  OutcomeWriter& outcomes() { return outcome_writer_; }
  extract::ArchiveUnpacker& unpacker() { return unpacker_; }
  const UploadContext& upload_context() const { return upload_context_; }
  // Uploads waiting for their time to be tried again; a snapshot (tests and diagnostics).
  size_t RetriesWaiting() const { return retry_timer_.Waiting(); }

  // Ends the parts, each after everything that feeds it: the watcher (files still settling are
  // taken up at the next start), the processing tasks (those waiting are dropped, their files
  // stay in their folders; those running finish and post their uploads), the watcher's
  // callback threads, the retries waiting for their time (dropped: their files have no
  // outcome and are sent at the next start), the uploads (those waiting are dropped, their
  // archives are resumed at the next start; those running finish, and one that fails for a
  // passing reason is left for the next start too), and last the outcome writer (what was
  // settled is committed). Idempotent.
  void Stop();

 private:
  static size_t UploadWorkers(size_t asked);

  // The watcher's callbacks: they wait for room in the processing pool, never the watcher.
  ThreadPool watch_callbacks_{ThreadPool::Fixed("watch", 2, ThreadPool::kUnbounded)};
  watch::FolderWatcher watcher_;
  extract::ArchiveUnpacker unpacker_;
  ThreadPool upload_pool_;
  // Holds uploads waiting to be tried again and posts them to upload_pool_ when due.
  RetryTimer retry_timer_;
  // Settled files are processed on threads of their own; when as many files wait as the queue
  // holds, the watcher's callback waits for room, so a burst of files is slowed, never lost.
  ThreadPool processing_pool_;
  // Commits the files' outcomes, the summaries and the backup paths in groups.
  OutcomeWriter outcome_writer_;
  UploadContext upload_context_;
  NewFileProcessor processor_;
  FailedFilesRetry retry_;
  bool stopped_ = false;
};

}  // namespace tally::archive
