// What a start does about work the previous run left: archives without their summary are
// finished, and files that arrived while the service was not running are taken up.
//
// An archive's files that already have an outcome are never sent again; the others are
// unpacked again from the archive's stored path (the backup copy once it was moved) and sent
// under the batch number and index they had, so the platform receives the batch as it would
// have. Where that cannot be done, an invoice original fails with a description that says why
// (any other file needed no upload and ends as such), so no archive stays "处理中" across a
// restart.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "common/log.h"
#include "platform/extract_output.h"
#include "platform/opened_file.h"
#include "platform/path_rules.h"
#include "service/identity/file_sum.h"
#include "service/pipeline/new_file_processor.h"

namespace tally::pipeline {
namespace {

namespace fs = std::filesystem;

constexpr char kArchiveGone[] = "上传失败：服务重启时压缩包已不存在，无法重新上传";
constexpr char kUnpackFailed[] = "上传失败：服务重启后压缩包无法重新解压";
constexpr char kEntryGone[] = "上传失败：服务重启后重新解压未找到该文件";
constexpr char kNoFolder[] = "上传失败：服务重启时该公司的监控目录已不存在";

bool HasOutcome(int64_t status) {
  return status == model::kStatusUploaded || status == model::kStatusUploadFailed ||
         status == model::kStatusNoUpload;
}

// The archive's own folder ("<archive id>-<name>") that an unpacked file's path lies in, or
// empty.
std::string ArchiveFolderOf(const std::string& path, int64_t archive_id) {
  const std::string mark = "/" + std::to_string(archive_id) + "-";
  const size_t at = path.find(mark);
  if (at == std::string::npos) return {};
  const size_t slash = path.find('/', at + 1);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The path of an unpacked file below its archive's own folder ("<archive id>-<name>"), which
// stays the same when the archive is unpacked again from a copy of another name.
std::string PathInArchiveFolder(const std::string& path, int64_t archive_id) {
  const std::string mark = "/" + std::to_string(archive_id) + "-";
  const size_t at = path.find(mark);
  if (at == std::string::npos) return {};
  const size_t slash = path.find('/', at + 1);
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> NewFileProcessor::ResumeUnfinishedArchives(
    const std::vector<model::CompanyInfo>& rows) {
  std::vector<std::string> taken_up;
  Result<std::vector<store::UnfinishedArchive>> unfinished = deps_.store.FindUnfinishedArchives();
  if (!unfinished) return taken_up;  // logged by the store
  for (const store::UnfinishedArchive& archive : *unfinished) {
    std::optional<Owner> owner;
    for (const model::CompanyInfo& row : rows) {
      if (row.UserId == archive.archive.UserId && row.CompanyId == archive.archive.CompanyId) {
        owner = Owner{row.UserId, row.CompanyId, row.CompanyName, row.SigStr};
        break;
      }
    }
    ResumeArchive(archive, owner ? &*owner : nullptr);
    taken_up.push_back(archive.archive.FileName);
  }
  return taken_up;
}

void NewFileProcessor::ResumeArchive(const store::UnfinishedArchive& unfinished,
                                     const Owner* owner) {
  auto zip = std::make_shared<model::FilesInfo>(unfinished.archive);
  const std::string path = zip->FileName;
  Result<platform::OpenedFile> file = platform::OpenedFile::OpenRegular(path);
  const bool present = file.has_value();

  if (unfinished.files.empty()) {
    // Stopped before its files were recorded: nothing was sent, so it is processed afresh.
    if (present && owner != nullptr) {
      TLOG("at start: archive {} {:?} was cut short before its files were recorded: processing "
           "it again", zip->Id, path);
      ProcessRecorded(*owner, zip, path, *file);
      return;
    }
    TLOG("at start: archive {} {:?} was cut short before its files were recorded and {}: "
         "marked as failed", zip->Id, path,
         present ? "its company folder is gone" : "it is no longer there");
    // What the cut-short run unpacked of it is of no more use either.
    if (Status removed = deps_.decompressor.RemoveArchiveFolder(path, zip->Id); !removed) {
      TLOG("at start: cannot remove what was unpacked of {:?}: {}", path, removed.error().message);
    }
    zip->Status = model::kStatusUnzipFailed;
    zip->Describle = model::kDescUnzipFailed;
    zip->FileNumber = 0;
    static_cast<void>(deps_.store.SaveFileProcessedResult(*zip));
    return;
  }

  // What the cut-short run unpacked is of no more use: the files are unpacked again below.
  if (const std::string old = ArchiveFolderOf(unfinished.files.front().FileName, zip->Id);
      !old.empty()) {
    if (Status removed = platform::RemoveFolderTree(old); !removed) {
      TLOG("at start: cannot remove {:?}: {}", old, removed.error().message);
    }
  }

  // The outcomes already stored count as they are.
  std::vector<const model::FilesInfo*> pending;
  for (const model::FilesInfo& file : unfinished.files) {
    if (!HasOutcome(file.Status)) {
      pending.push_back(&file);
    } else if (file.Status == model::kStatusUploaded) {
      ++zip->JobsDone;
    } else if (file.Status == model::kStatusUploadFailed) {
      ++zip->JobsFailed;
    } else {
      ++zip->JobsIgnored;
    }
  }
  zip->FileNumber = static_cast<int64_t>(unfinished.files.size());
  zip->Status = model::kStatusUnzipped;
  zip->Describle = model::kDescUnzipped;
  TLOG("at start: archive {} {:?} has {} of {} files without an outcome: resuming it", zip->Id,
       path, pending.size(), unfinished.files.size());

  const std::string device = deps_.uploads.device_id ? deps_.uploads.device_id() : std::string();
  const Owner nobody{zip->UserId, zip->CompanyId, zip->CompanyName, ""};
  auto complete_without_upload = [&](const model::FilesInfo& file, int64_t status,
                                     const std::string& description) {
    auto job = NewJob(owner ? *owner : nobody, zip, file.Id, file.FileName, device);
    job->Status = status;
    job->Description = description;
    job->onJobCompleted();
  };

  if (pending.empty()) {
    // Every file had its outcome; only the summary was missing.
    SummariseArchive(*zip, deps_.store);
    return;
  }

  const char* reason = nullptr;
  Result<Extraction> unpacked = MakeError("not unpacked");
  if (owner == nullptr) {
    reason = kNoFolder;
  } else if (!present) {
    reason = kArchiveGone;
  } else if (unpacked = deps_.decompressor.DecompressFile(path, zip->Id, file->ReadPath());
             !unpacked) {
    reason = kUnpackFailed;
  }
  if (reason != nullptr) {
    TLOG("at start: the files of archive {} {:?} cannot be sent again: {}", zip->Id, path, reason);
    for (const model::FilesInfo* file : pending) {
      // A file that is no invoice original needed no upload, whatever became of the archive.
      if (IsInvoiceOriginal(file->ExtType)) {
        complete_without_upload(*file, model::kStatusUploadFailed, reason);
      } else {
        complete_without_upload(*file, model::kStatusNoUpload, model::kDescNoUpload);
      }
    }
    return;
  }
  {
    std::lock_guard lock(zip->Locker);
    zip->ExtractDir = unpacked->folder;
  }
  std::map<std::string, std::string> unpacked_paths;  // path in the archive's folder -> path
  for (const model::UnzipedFileInfo& file : unpacked->files) {
    unpacked_paths.emplace(PathInArchiveFolder(file.PathName, zip->Id), file.PathName);
  }

  // Index and total as the batch had them: the invoice originals in the order they were stored.
  std::map<int64_t, int64_t> batch_index;  // file id -> its index in the batch
  for (const model::FilesInfo& file : unfinished.files) {
    if (IsInvoiceOriginal(file.ExtType)) {  // as the batch was first made
      const int64_t index = static_cast<int64_t>(batch_index.size()) + 1;
      batch_index.emplace(file.Id, index);
    }
  }
  std::string batch_no = unfinished.batch_no;
  if (batch_no.empty()) {
    // Never posted: none of its uploads reached the platform, so a new batch is as good.
    batch_no = std::to_string(deps_.batch_ids.Next());
    static_cast<void>(deps_.store.SaveArchiveBatch(zip->Id, batch_no));
  }

  std::vector<std::shared_ptr<UploadFileWorker>> uploads;
  for (const model::FilesInfo* file : pending) {
    auto index = batch_index.find(file->Id);
    if (index == batch_index.end()) {
      complete_without_upload(*file, model::kStatusNoUpload, model::kDescNoUpload);
      continue;
    }
    auto found = unpacked_paths.find(PathInArchiveFolder(file->FileName, zip->Id));
    if (found == unpacked_paths.end()) {
      TLOG("at start: {:?} of archive {} {:?} is not in it any more: {}", file->FileName, zip->Id,
           path, kEntryGone);
      complete_without_upload(*file, model::kStatusUploadFailed, kEntryGone);
      continue;
    }
    auto job = NewJob(*owner, zip, file->Id, found->second, device);
    job->Description = model::kDescUploading;
    job->Status = model::kStatusUploading;
    job->BatchNo = batch_no;
    job->BatchIndex = index->second;
    job->BatchTotal = static_cast<int64_t>(batch_index.size());
    uploads.push_back(std::move(job));
  }
  PostUploads(uploads);
  // Still in the watched folder when the run stopped before its move.
  if (deps_.watcher.IsWatchedFolder(platform::ParentDir(path))) MoveToBackup(zip, path);
}

void NewFileProcessor::PickUpWaitingFiles(const std::vector<model::CompanyInfo>& rows,
                                          const std::vector<std::string>& taken_up) {
  for (const model::CompanyInfo& row : rows) {
    if (!deps_.watcher.IsWatchedFolder(row.WatcherFolder)) continue;  // refused, logged
    std::error_code ec;
    for (fs::directory_iterator it(row.WatcherFolder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string path = it->path().string();
      if (std::find(taken_up.begin(), taken_up.end(), path) != taken_up.end()) continue;
      // Opened as processing opens it (no link followed, no wait on a FIFO), so an entry
      // swapped after the listing cannot hang the start; what is no regular file is left to
      // the watcher, as before.
      Result<platform::OpenedFile> file = platform::OpenedFile::OpenRegular(path);
      if (!file) continue;
      const std::string sum = identity::GetFileSumString(file->ReadPath());
      Result<bool> done = deps_.store.HasSummarisedArchive(row.CompanyId, sum);
      if (done && *done) {
        TLOG("at start: {:?} has the content of an archive already processed: skipped", path);
        continue;
      }
      TLOG("at start: {:?} arrived while the service was not running: taking it up", path);
      deps_.watcher.AddExistingFile(path);
    }
    if (ec) TLOG("at start: cannot list {:?}: {}", row.WatcherFolder, ec.message());
  }
}

}  // namespace tally::pipeline
