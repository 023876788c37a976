/*
 * Retry claims the archive id in running_, runs RetryClaimed and then releases the claim, whether
 * it succeeded or not. RetryClaimed checks the stored archive, finds its company folder row and
 * opens the backup copy as that folder's user. It then unpacks the copy again, with StoredBatch
 * keeping only the failed files, and checks the digest and each entry. After that it reopens the
 * failed rows and hands the files to LaunchBatch. Until launched is set, any refusal removes the
 * copies just unpacked.
 */
#include "service/archive/failed_files_retry.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/local_user.h"
#include "platform/opened_file.h"
#include "service/archive/batch.h"
#include "service/archive/stored_batch.h"
#include "service/extract/archive_source.h"

namespace tally::archive {
namespace {

// What the user reads when a retry is refused.
constexpr char kNotFound[] = "未找到该压缩包的上传记录";
constexpr char kRunning[] = "该压缩包的失败文件正在重新上传，请稍后再试";
constexpr char kInProgress[] = "该压缩包正在处理中，请等处理完成后再试";
constexpr char kNothingFailed[] = "该压缩包没有上传失败的文件";
constexpr char kNoFolder[] = "该公司的监控目录已不存在，无法重新上传";
constexpr char kBackupGone[] = "压缩包的备份文件已不存在或无法读取，无法重新上传";
constexpr char kUnpackFailed[] = "压缩包的备份文件无法重新解压，无法重新上传";
constexpr char kChanged[] = "压缩包的备份文件内容已改变，无法重新上传";
constexpr char kEntryGone[] = "压缩包的备份文件中未找到上传失败的文件，无法重新上传";
constexpr char kInternal[] = "系统内部错误";

bool Failed(const model::FilesInfo& f) {
  return f.Status == model::CodeOf(model::RowState::kFileUploadFailed);
}

}  // namespace

Result<int64_t> FailedFilesRetry::Retry(int64_t user_id, int64_t zip_id) {
  {
    MutexLock lock(&mu_);
    // insert gives false in .second when the id is already there, so a second concurrent retry of
    // the same archive is refused here.
    if (!running_.insert(zip_id).second) {
      TLOG("retry of the failed files of archive {} refused: {}", zip_id, kRunning);
      return MakeError(kRunning);
    }
  }
  Result<int64_t> posted = RetryClaimed(user_id, zip_id);
  {
    MutexLock lock(&mu_);
    // The claim covers only the preparing; it is dropped once RetryClaimed returns, even while the
    // posted uploads still run.
    running_.erase(zip_id);
  }
  if (!posted) {
    TLOG("retry of the failed files of archive {} refused: {}", zip_id, posted.error().message);
  }
  return posted;
}

Result<int64_t> FailedFilesRetry::RetryClaimed(int64_t user_id, int64_t zip_id) {
  Result<std::optional<store::StoredArchive>> found = deps_.store.FindArchive(user_id, zip_id);
  if (!found) return MakeError(kInternal);
  if (!found->has_value()) return MakeError(kNotFound);
  const store::StoredArchive& stored = **found;
  const model::FilesInfo& row = stored.archive;
  // Either status means the archive's first pass has not finished, so its files cannot be sent
  // again yet.
  if (row.Status == model::CodeOf(model::RowState::kArchiveProcessing) ||
      row.Status == model::CodeOf(model::RowState::kArchiveUnzipped)) {
    return MakeError(kInProgress);
  }
  std::vector<int64_t> failed;
  for (const model::FilesInfo& f : stored.files) {
    if (Failed(f)) failed.push_back(f.Id);
  }
  // Both conditions must hold: a summarised archive with no failed row, or failed rows under an
  // unsummarised archive, both give kNothingFailed.
  if (row.Status != model::CodeOf(model::RowState::kArchiveSummarised) || failed.empty()) {
    return MakeError(kNothingFailed);
  }

  // The uploads are signed with the company folder's signature.
  Result<std::vector<model::CompanyInfo>> folders = deps_.store.GetAllUserCompanyFolders();
  if (!folders) return MakeError(kInternal);
  std::optional<Owner> owner;
  // The first row matching both the user and the company is used; its Signature signs the uploads.
  for (const model::CompanyInfo& folder : *folders) {
    if (folder.UserId == row.UserId && folder.CompanyId == row.CompanyId) {
      owner = Owner{folder.UserId, folder.CompanyId, folder.CompanyName, folder.Signature,
                    FolderUserOf(folder)};
      break;
    }
  }
  if (!owner) return MakeError(kNoFolder);

  // The backup copy, opened as the processing opens an archive: as the folder's user, no link
  // followed, no FIFO waited on.
  Result<platform::OpenedFile> file = [&]() -> Result<platform::OpenedFile> {
    // Entered only for the open: as_user is destroyed when the lambda returns.
    platform::FileUserScope as_user;
    if (Status entered = as_user.Enter(owner->folder_user); !entered) return entered.error();
    return platform::OpenedFile::OpenRegular(row.FileName);
  }();
  if (!file) {
    TLOG("the backup copy {:?} of archive {} cannot be opened: {}", row.FileName, zip_id,
         file.error().message);
    return MakeError(kBackupGone);
  }
  auto archive = std::make_shared<Archive>(*owner, row);
  // Failed is the predicate that picks which stored files are pending for this batch.
  StoredBatch batch(*archive, stored.files, Failed);
  extract::ArchiveSource source(*file);
  if (!batch.UnpackAgain(deps_.unpacker, source)) return MakeError(kUnpackFailed);
  // Once all is checked the unpacked copies stay for the uploads; until then a refusal
  // removes them.
  bool launched = false;
  // The destructor runs on every return below. It reads launched by reference, so setting it true
  // just before LaunchBatch keeps the unpacked copies for the jobs.
  struct Cleanup {
    Archive& archive;
    const bool& launched;
    ~Cleanup() {
      if (!launched) archive.RemoveUnpacked();
    }
  } cleanup{*archive, launched};

  // An empty stored Sum skips the comparison; otherwise any difference between the copy's digest
  // and the stored one refuses the retry.
  if (const std::string digest = source.Digest(); !row.Sum.empty() && digest != row.Sum) {
    TLOG("the backup copy {:?} of archive {} has other content than the archive had",
         row.FileName, zip_id);
    return MakeError(kChanged);
  }
  std::vector<BatchFile> files;
  // One pending file missing from the unpacked copy refuses the whole retry; nothing is posted.
  for (const model::FilesInfo* f : batch.pending()) {
    std::optional<std::string> path = batch.FoundPath(*f);
    if (!path) {
      TLOG("{:?} of archive {} is not in its backup copy {:?}", f->FileName, zip_id, row.FileName);
      return MakeError(kEntryGone);
    }
    files.push_back({f->Id, *path, batch.IndexOf(*f)});
  }
  std::string batch_no = stored.batch_no;
  // An archive whose files failed before it was ever posted has no number. A new one is stored
  // before posting, so later sends reuse it.
  if (batch_no.empty()) {
    // Never posted before (its files failed before the batch was sent): a new batch.
    batch_no = std::to_string(deps_.batch_ids.Next());
    if (!deps_.store.SaveArchiveBatch(zip_id, batch_no)) return MakeError(kInternal);
  }
  // This comes before launched is set, so a store failure here still removes the unpacked copies.
  if (!deps_.store.ReopenFailedFiles(zip_id, failed)) return MakeError(kInternal);
  launched = true;
  TLOG("archive {} {:?}: sending its {} failed files again in batch {}", zip_id, row.FileName,
       files.size(), batch_no);
  // batchTotal comes from batch.total(), not from files.size(), so each file is sent with the
  // total of the batch it was numbered in.
  LaunchBatch(deps_.uploads, deps_.pool, archive, batch_no, batch.total(), files);
  return static_cast<int64_t>(files.size());
}

}  // namespace tally::archive
