// Uploading one extracted invoice file to the platform's "/throwsinglepack", and settling
// files: each outcome stored and counted into its archive, the archive's summary stored with
// the outcome that completes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_client/response_pack.h"
#include "common/thread_pool.h"
#include "service/archive/archive.h"
#include "service/archive/outcome_writer.h"
#include "service/archive/upload_retry.h"
#include "service/remote/platform_api.h"
#include "service/store/store.h"

namespace tally::archive {

// What every upload job needs, shared by reference: created once, it and all it names
// outlive every job (the upload pool is stopped before they go).
struct UploadContext {
  // The platform; an upload answered with 10008 runs its force-update hook.
  remote::PlatformApi& platform;
  store::Store& store;
  // The device identifier, taken when an upload starts.
  std::function<std::string()> device_id;
  // The pool whose counters the upload's first log line shows; may be null.
  const ThreadPool* pool = nullptr;
  // Attempts and waits of a file whose upload failed for a passing reason.
  RetryPolicy retry;
  // Posts a retry once its wait is over; null: a failed upload is final.
  RetryTimer* retry_timer = nullptr;
  // Commits outcomes in groups; null: each settling is its own transaction, on its thread.
  OutcomeWriter* outcomes = nullptr;
};

// One extracted file with its place in its archive's batch.
struct FileUpload {
  int64_t file_id = 0;
  std::string path;
  std::string batch_no;
  int64_t batch_index = 0;
  int64_t batch_total = 0;
};

// A file's outcome before it is stored.
struct Settled {
  int64_t file_id = 0;
  std::string path;
  model::RowState outcome = model::RowState::kFileUploadFailed;
  std::string description;  // the outcome's own text unless a cause is told
  std::string url;
};

// A settled file with its outcome's own text.
Settled SettledAs(int64_t file_id, const std::string& path, model::RowState outcome);

// Counts the outcomes of files that settled together into their archive and stores them (through
// the context's outcome writer when it has one); when that completes the archive, its summary is
// stored in the same transaction.
void SettleFiles(const UploadContext& context, Archive& archive, const std::vector<Settled>& files);

// One job of the upload pool. A job whose upload failed for a passing reason is posted again
// by the retry timer, with the same batch number and index, until its attempts are used up.
class UploadJob : public std::enable_shared_from_this<UploadJob> {
 public:
  UploadJob(const UploadContext& context, std::shared_ptr<Archive> archive, FileUpload file);

  // Uploads the file, judges the answer and settles the file, or hands the job to the retry
  // timer when the failure may pass and attempts are left. Whatever goes wrong, the file
  // settles exactly once, unless the service stops while a retry waits (the file has no
  // outcome then and is sent again at the next start).
  void Run();

  // Settles the file as failed without an upload (the pool refused it).
  void Refused();

  // The job for log lines, the signature masked.
  std::string PlusText() const;

 private:
  // The outcome the platform's answer gives; `transient` receives why another attempt may
  // succeed, and stays empty when the outcome is final.
  Settled Judge(const remote::UploadAnswer& answer, std::string& transient);
  // Hands the job to the retry timer after a failure for `cause`; false when no attempt is left
  // or there is no timer.
  bool RetryLater(const std::string& cause);

  const UploadContext& context_;
  const std::shared_ptr<Archive> archive_;
  const FileUpload file_;
  std::string device_;
  int attempt_ = 1;  // the attempt the next Run makes; one worker at a time runs the job
};

}  // namespace tally::archive
