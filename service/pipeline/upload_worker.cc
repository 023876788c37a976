/*
 * Runs one upload job per extracted file. DoWork sends the file with its form fields. JudgeAnswer
 * turns the platform's answer into Url, Description and Status. onJobCompleted stores that outcome
 * and counts it into the archive record that the job shares with the archive's other jobs.
 * Counting happens under the archive's lock, and when done, failed and ignored together reach the
 * archive's file count, the extraction folder is removed and the archive's summary is saved.
 */
#include "service/pipeline/upload_worker.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "common/log.h"
#include "common/mask.h"
#include "common/timestamp.h"
#include "platform/extract_output.h"
#include "service/model/go_syntax.h"

namespace tally::pipeline {
namespace {

constexpr char kUploadPath[] = "/throwsinglepack";
constexpr char kFileField[] = "files";
// The version of the desktop program this service belongs to, sent with every platform call.
constexpr char kClientVersion[] = "1.1.0";

// Envelope codes inside the answer body, separate from the HTTP status that JudgeAnswer checks
// first.
constexpr int64_t kPlatformOK = 200;
constexpr int64_t kPlatformNeedsUpdate = 10008;

}  // namespace

namespace {
// SummariseArchive with the archive's lock already held.
void SummariseLocked(model::FilesInfo& zip, store::Store& store);
}  // namespace

// ExtractDir is cleared even when removal fails, so a later call does nothing and a removal
// failure is logged at most once per archive.
void RemoveExtractDir(model::FilesInfo& zip) {
  if (zip.ExtractDir.empty()) return;
  if (tally::Status removed = platform::RemoveFolderTree(zip.ExtractDir); !removed) {
    TLOG("cannot remove the extracted files of {:?}: {}", zip.FileName, removed.error().message);
  }
  zip.ExtractDir.clear();
}

// Failures take precedence over ignored files: done 3, failed 1, ignored 2 gives "成功3个,失败1个",
// while done 3, failed 0, ignored 2 gives "成功3个,无需上传2个".
std::string SummaryText(int64_t done, int64_t failed, int64_t ignored) {
  std::string text = fmt::format("成功{}个", done);
  if (failed > 0) {
    text += fmt::format(",失败{}个", failed);
  } else if (ignored > 0) {
    text += fmt::format(",无需上传{}个", ignored);
  }
  return text;
}

UploadFileWorker::UploadFileWorker(const UploadContext& context,
                                   std::shared_ptr<model::FilesInfo> zip)
    : ZipFilePtr(std::move(zip)), context_(context) {}

// The archive pointer is printed as an address only, and SigStr passes through MaskSecret before
// it reaches any log line.
std::string UploadFileWorker::PlusText() const {
  return model::GoStruct("pipeline.UploadFileWorker")
      .Raw("ZipFilePtr", fmt::format("{}", static_cast<const void*>(ZipFilePtr.get())))
      .Int("UserId", UserId)
      .Int("CompanyId", CompanyId)
      .Text("CompanyName", CompanyName)
      .Text("Device", Device)
      .Text("SigStr", MaskSecret(SigStr))
      .Int("FileId", FileId)
      .Text("PathName", PathName)
      .Text("Url", Url)
      .Text("Description", Description)
      .Int("Status", Status)
      .Text("BatchNo", BatchNo)
      .Int("BatchIndex", BatchIndex)
      .Int("BatchTotal", BatchTotal)
      .Plus();
}

void UploadFileWorker::Fail() {
  Url.clear();
  Description = model::kDescUploadFailed;
  Status = model::kStatusUploadFailed;
}

// onJobCompleted sits outside the try block, so the archive's count advances even when sending or
// judging throws.
void UploadFileWorker::DoWork(int /*worker*/) {
  try {
    const UploadPool* pool = context_.pool;
    TLOG("uploading-pool, Q:{} R:{}\n", pool ? pool->Queued() : 0, pool ? pool->Running() : 0);
    // With no device_id function set, Device keeps the value it was given when the job was made.
    if (context_.device_id) Device = context_.device_id();
    const http::FormFields fields = {
        {"user_id", std::to_string(UserId)},
        {"company_id", std::to_string(CompanyId)},
        {"device", Device},
        {"signature", SigStr},
        {"batchNo", BatchNo},
        {"batchIndex", std::to_string(BatchIndex)},
        {"batchTotal", std::to_string(BatchTotal)},
    };
    http::ResponsePack pack = context_.client.Call(remote::PlatformRequest::UploadFile(
        kUploadPath, {{"client_version", {kClientVersion}}}, fields, kFileField, PathName));
    JudgeAnswer(pack);
  } catch (const std::exception& e) {
    // The file still counts into its archive, as failed.
    TLOG("upload {:?} failed: {}", PathName, e.what());
    Fail();
  }
  onJobCompleted();
}

// The checks run in order: HTTP status, envelope parse, envelope code, payload type. Any rejection
// ends in Fail, and only passing all four sets the uploaded outcome.
void UploadFileWorker::JudgeAnswer(const http::ResponsePack& pack) {
  if (pack.Code != 200) {
    Fail();
    TLOG("upload unzip file failed! error code = {}", pack.Code);
    return;
  }
  TLOG("upload unzip file returned: {}", pack.Data);
  Result<envelope::Response> answer = envelope::ParseResponse(pack.Data);
  if (!answer) {
    TLOG("json unmarshall failed! error: {}", answer.error().message);
    Fail();
    return;
  }
  // Checked before the general non-OK test so that the notice can reach the hook, which runs only
  // when it is set and the notice decodes.
  if (answer->Code == kPlatformNeedsUpdate) {
    // The answer carries a release notice, not an address: the file counts as failed.
    Fail();
    model::AppReleaseNotify notice;
    if (answer->RetrieveResponseObject(notice) && context_.forceAppToUpdate) {
      context_.forceAppToUpdate(notice);
    }
    return;
  }
  if (answer->Code != kPlatformOK) {
    Fail();
    return;
  }
  // A payload that is missing or is not a JSON string, such as a number or an object, fails the
  // file, and the log names its kind.
  const nlohmann::json* data = answer->Data.generic();
  if (data == nullptr || !data->is_string()) {
    TLOG("upload unzip file returned no address for {:?}: the data is {}, not a text", PathName,
         data == nullptr ? "absent" : json::KindName(*data));
    Fail();
    return;
  }
  Url = data->get<std::string>();
  Description = model::kDescUploaded;
  Status = model::kStatusUploaded;
}

void UploadFileWorker::onJobCompleted() {
  // (Status alone names this job's outcome code inside the class.)
  tally::Status s = context_.store.UpdateFileProcessedResult(FileId, PathName, Description, Url,
                                                             1, Status, Timestamp::Now());
  // A failed store update is only logged; the file is still counted, so its archive can still
  // complete.
  if (!s) TLOG("update file description failed! error: {}", s.error().message);

  CountIntoArchive(*ZipFilePtr, Status, context_.store);
}

void CountIntoArchive(model::FilesInfo& zip, int64_t outcome, store::Store& store) {
  std::lock_guard lock(zip.Locker);
  if (outcome == model::kStatusUploadFailed) {
    ++zip.JobsFailed;
  } else if (outcome == model::kStatusUploaded) {
    ++zip.JobsDone;
  } else {
    ++zip.JobsIgnored;
  }
  TLOG("done:{}, failed:{}, pass:{}, total={}, {:?}", zip.JobsDone, zip.JobsFailed,
       zip.JobsIgnored, zip.FileNumber, zip.FileName);
  // With FileNumber 4, outcomes of 2 done, 1 failed and 0 ignored sum to 3 and return here; the
  // fourth outcome brings the sum to 4 and triggers the summary.
  if (zip.JobsDone + zip.JobsFailed + zip.JobsIgnored < zip.FileNumber) return;
  SummariseLocked(zip, store);
}

void SummariseArchive(model::FilesInfo& zip, store::Store& store) {
  std::lock_guard lock(zip.Locker);
  SummariseLocked(zip, store);
}

namespace {

void SummariseLocked(model::FilesInfo& zip, store::Store& store) {
  // Every file has been sent or passed over: the unpacked copies are no longer needed. Gone
  // before the summary is stored, so whoever sees the summary finds no copies left.
  RemoveExtractDir(zip);
  zip.Describle = SummaryText(zip.JobsDone, zip.JobsFailed, zip.JobsIgnored);
  // Status is set on the record before the save, so in memory it stays summarised even when the
  // save fails and is only logged.
  zip.Status = model::kStatusSummarised;
  tally::Status saved = store.SaveFileProcessedResult(zip);
  if (!saved) TLOG("update file description failed! error: {}", saved.error().message);
}

}  // namespace

}  // namespace tally::pipeline
