/*
 * Uploads one file per job and turns the platform's answer into an outcome that is counted into
 * its archive and stored. Run sends the upload and Judge maps the answer to uploaded or failed,
 * naming any passing cause. RetryLater hands the job to the retry timer while attempts remain;
 * otherwise the outcome goes through SettleFiles. SettleFiles counts first, then hands the
 * outcomes and any completed summary to the outcome writer, or stores them directly.
 */
#include "service/archive/upload_job.h"

#include <fmt/format.h>

#include <exception>

#include "common/log.h"
#include "common/mask.h"
#include "service/model/go_syntax.h"

namespace tally::archive {
namespace {

constexpr int64_t kPlatformOK = 200;

}  // namespace

Settled SettledAs(int64_t file_id, const std::string& path, model::RowState outcome) {
  // The description is the outcome's own text and the url is empty; Judge fills the url only for
  // an uploaded file.
  return Settled{file_id, path, outcome, model::TextOf(outcome), ""};
}

void SettleFiles(const UploadContext& context, Archive& archive,
                 const std::vector<Settled>& files) {
  if (files.empty()) return;
  std::vector<store::FileOutcome> outcomes;
  std::vector<model::RowState> states;
  for (const Settled& f : files) {
    outcomes.push_back({f.file_id, f.path, f.description, f.url, model::CodeOf(f.outcome)});
    states.push_back(f.outcome);
  }
  // Counted before storing, so that the copies are gone before a summary can be seen; the
  // store logs its own failure, and the count stands (the archive is finished in memory).
  std::optional<model::FilesInfo> summary = archive.Settle(states);
  // With a writer this returns at once and the writer commits later. Without one, the save runs on
  // this thread and its result is dropped, since the store logs its own failure.
  if (context.outcomes != nullptr) {
    context.outcomes->Save(std::move(outcomes), std::move(summary));
    return;
  }
  static_cast<void>(context.store.SaveOutcomes(outcomes, summary ? &*summary : nullptr));
}

UploadJob::UploadJob(const UploadContext& context, std::shared_ptr<Archive> archive,
                     FileUpload file)
    : context_(context), archive_(std::move(archive)), file_(std::move(file)) {
  if (context_.device_id) device_ = context_.device_id();
}

std::string UploadJob::PlusText() const {
  const Owner& owner = archive_->owner();
  return model::GoStruct("pipeline.UploadFileWorker")
      .Raw("ZipFilePtr", fmt::format("{}", static_cast<const void*>(archive_.get())))
      .Int("UserId", owner.user_id)
      .Int("CompanyId", owner.company_id)
      .Text("CompanyName", owner.company_name)
      .Text("Device", device_)
      .Text("SigStr", MaskSecret(owner.sig))
      .Int("FileId", file_.file_id)
      .Text("PathName", file_.path)
      .Text("Url", "")
      .Text("Description", model::TextOf(model::RowState::kFileUploading))
      .Int("Status", model::CodeOf(model::RowState::kFileUploading))
      .Text("BatchNo", file_.batch_no)
      .Int("BatchIndex", file_.batch_index)
      .Int("BatchTotal", file_.batch_total)
      .Plus();
}

void UploadJob::Refused() {
  SettleFiles(context_, *archive_,
              {SettledAs(file_.file_id, file_.path, model::RowState::kFileUploadFailed)});
}

void UploadJob::Run() {
  // This starts as failed so that an exception from the upload or from judging still settles the
  // file as failed below.
  Settled settled = SettledAs(file_.file_id, file_.path, model::RowState::kFileUploadFailed);
  try {
    const ThreadPool* pool = context_.pool;
    TLOG("uploading-pool, Q:{} R:{}\n", pool ? pool->Queued() : 0, pool ? pool->Running() : 0);
    if (context_.device_id) device_ = context_.device_id();
    const Owner& owner = archive_->owner();
    const remote::UploadAnswer answer = context_.platform.Upload(
        {owner.user_id, owner.company_id, device_, owner.sig, file_.batch_no, file_.batch_index,
         file_.batch_total, file_.path});
    std::string transient;
    settled = Judge(answer, transient);
    // A job handed to the retry timer returns without settling; the later Run settles it.
    if (!transient.empty() && RetryLater(transient)) return;
  } catch (const std::exception& e) {
    // The file still counts into its archive, as failed.
    TLOG("upload {:?} failed: {}", file_.path, e.what());
  }
  SettleFiles(context_, *archive_, {settled});
}

bool UploadJob::RetryLater(const std::string& cause) {
  // With attempts set to 3, the job is retried after attempts 1 and 2. At attempt 3 this returns
  // false and the failure is settled.
  if (context_.retry_timer == nullptr || attempt_ >= context_.retry.attempts) {
    if (attempt_ > 1) {
      TLOG("upload {:?} (batch {} #{}) failed at its last attempt {} of {}: {}", file_.path,
           file_.batch_no, file_.batch_index, attempt_, context_.retry.attempts, cause);
    }
    return false;
  }
  const std::chrono::milliseconds delay = context_.retry.Delay(attempt_);
  TLOG("upload {:?} (batch {} #{}) attempt {} of {} failed: {}; retrying in {} ms", file_.path,
       file_.batch_no, file_.batch_index, attempt_, context_.retry.attempts, cause, delay.count());
  // The counter is raised before posting, so the posted Run makes the next attempt, while the
  // delay came from the attempt that failed.
  ++attempt_;
  // The captured shared pointer keeps the job alive while it waits, so the job must be owned by a
  // shared_ptr.
  if (!context_.retry_timer->PostAfter(delay, [self = shared_from_this()] { self->Run(); })) {
    // The service stops: the file keeps no outcome and is sent again at the next start.
    TLOG(
        "upload {:?} (batch {} #{}): the retry is dropped at stop; the file is sent again at "
        "the next start",
        file_.path, file_.batch_no, file_.batch_index);
  }
  // This returns true even when the post is refused, so Run does not settle the file.
  return true;
}

Settled UploadJob::Judge(const remote::UploadAnswer& answer, std::string& transient) {
  Settled failed = SettledAs(file_.file_id, file_.path, model::RowState::kFileUploadFailed);
  // When the upload was not delivered, the cause depends on the status and on whether any answer
  // came; Run decides whether to retry.
  if (!answer.Delivered()) {
    transient = TransientCause(answer.status, !answer.NoAnswer());
    return failed;
  }
  if (!answer.envelope) return failed;
  // A 10008 answer carries a release notice, not an address (the platform client has run the
  // forced update): the file counts as failed, as does any other code but 200.
  if (answer.envelope->Code != kPlatformOK) return failed;
  Result<std::string> address = answer.Address();
  if (!address) {
    TLOG("upload unzip file returned no address for {:?}: the data is {}, not a text", file_.path,
         address.error().message);
    return failed;
  }
  Settled uploaded = SettledAs(file_.file_id, file_.path, model::RowState::kFileUploaded);
  uploaded.url = std::move(*address);
  return uploaded;
}

}  // namespace tally::archive
