// One upload job: an extracted invoice file sent to the platform's "/throwsinglepack" and its
// outcome counted into its archive. When the last file of an archive has been counted, the
// archive gets its summary text and status 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http_client/response_pack.h"
#include "service/envelope/response.h"
#include "service/model/file_records.h"
#include "service/model/release_notice.h"
#include "service/pipeline/upload_pool.h"
#include "service/remote/platform_client.h"
#include "service/store/store.h"

namespace tally::pipeline {

// The forced-update notice (`forceAppToUpdate`, which revokes every session), run with the
// platform's release notice when an upload is answered with code 10008 and the notice decodes.
// Runs on an upload worker.
using ForceUpdateHook = std::function<void(const model::AppReleaseNotify& notice)>;

// What every upload job needs, shared by reference: created once, it and all it names
// outlive every job (the upload pool is stopped before they go).
struct UploadContext {
  remote::PlatformClient& client;  // the platform
  store::Store& store;
  // The device identifier, taken when an upload starts.
  std::function<std::string()> device_id;
  // May be empty: a 10008 answer then only fails the file.
  ForceUpdateHook forceAppToUpdate;
  // The pool whose counters the upload's first log line shows; may be null.
  const UploadPool* pool = nullptr;
};

// Removes the folder the archive was unpacked into, if it still has one; a failure is logged.
// Called under the archive's lock.
void RemoveExtractDir(model::FilesInfo& zip);

// Counts one file's outcome (its status) into the archive and, when that was the archive's
// last file, removes the unpacked copies and stores the archive's summary with status 1.
// Takes the archive's lock.
void CountIntoArchive(model::FilesInfo& zip, int64_t outcome, store::Store& store);

// Removes the archive's unpacked copies and stores its summary with status 1 from the counts
// it holds. Takes the archive's lock.
void SummariseArchive(model::FilesInfo& zip, store::Store& store);

// The text of a completed archive: "成功%d个", then ",失败%d个" when some failed, else
// ",无需上传%d个" when some needed no upload.
std::string SummaryText(int64_t done, int64_t failed, int64_t ignored);

// One job. Made by new-file processing with status 5 "上传中" (an invoice original, posted to
// the pool) or status 3 (any other file, completed at once without an upload).
class UploadFileWorker : public PoolJob {
 public:
  UploadFileWorker(const UploadContext& context, std::shared_ptr<model::FilesInfo> zip);

  // Uploads the file, judges the answer, then runs onJobCompleted. Whatever goes wrong, the
  // job ends through onJobCompleted exactly once. `worker` is not used.
  void DoWork(int worker) override;

  // Stores the file's outcome, then, under the archive's lock, counts it and, when it is the
  // archive's last file, stores the archive's summary with status 1.
  void onJobCompleted();

  // The job with its field names for log lines, the signature masked.
  std::string PlusText() const;

  std::shared_ptr<model::FilesInfo> ZipFilePtr;  // the archive, shared with its other jobs
  int64_t UserId = 0;
  int64_t CompanyId = 0;
  std::string CompanyName;
  std::string Device;
  std::string SigStr;  // never logged in the clear
  int64_t FileId = 0;
  std::string PathName;
  std::string Url;
  std::string Description;
  int64_t Status = 0;
  std::string BatchNo;
  int64_t BatchIndex = 0;
  int64_t BatchTotal = 0;

 private:
  // Sets Url, Description and Status from the platform's answer.
  void JudgeAnswer(const http::ResponsePack& pack);
  void Fail();

  const UploadContext& context_;
};

}  // namespace tally::pipeline
