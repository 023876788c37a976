// Sending an archive's failed files ("上传失败") again, asked for from the window: the files are
// unpacked again from the archive's backup copy and sent under the batch number and index they
// had, as the start-up recovery sends unanswered files; files already answered (uploaded, or
// needing no upload) are not sent again. The archive is back in its upload phase until the
// last of them settles, when its summary is written again, counting every file.
//
// Thread-safety: Retry may be called from any thread; one retry of an archive runs at a time.
#pragma once

#include <cstdint>
#include <set>

#include "common/mutex.h"
#include "common/result.h"
#include "common/thread_pool.h"
#include "service/archive/upload_job.h"
#include "service/extract/archive_unpacker.h"
#include "service/identity/batch_id.h"
#include "service/store/store.h"

namespace tally::archive {

class FailedFilesRetry {
 public:
  // Each must outlive this object.
  struct Deps {
    store::Store& store;
    extract::ArchiveUnpacker& unpacker;
    ThreadPool& pool;
    const UploadContext& uploads;
    identity::BatchIdGenerator& batch_ids;
  };

  explicit FailedFilesRetry(Deps deps) : deps_(deps) {}

  FailedFilesRetry(const FailedFilesRetry&) = delete;
  FailedFilesRetry& operator=(const FailedFilesRetry&) = delete;

  // Posts the failed files of the user's archive `zip_id` again and gives their number. Refused,
  // with nothing changed and the reason in words for the user as the error's message, when the
  // archive is not the user's, it has no failed file, it is still being processed or its files
  // are already being sent again, its company's folder row is gone (the uploads' signature is
  // kept there), or its backup copy is gone, unreadable, of other content or short of a file.
  Result<int64_t> Retry(int64_t user_id, int64_t zip_id) EXCLUDES(mu_);

 private:
  // The retry, once the archive is claimed in running_.
  Result<int64_t> RetryClaimed(int64_t user_id, int64_t zip_id);

  Deps deps_;
  Mutex mu_;
  std::set<int64_t> running_ GUARDED_BY(mu_);  // archives a retry is being prepared for
};

}  // namespace tally::archive
