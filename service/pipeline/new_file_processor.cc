#include "service/pipeline/new_file_processor.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "common/timestamp.h"
#include "platform/opened_file.h"
#include "platform/path_rules.h"
#include "service/identity/file_sum.h"
#include "service/system/paths.h"

namespace tally::pipeline {
namespace {

namespace fs = std::filesystem;

// Examines `path` (links followed): true for a folder, an error when it cannot be examined.
Result<bool> ExamineIsDir(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!ec && st.type() == fs::file_type::not_found) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return MakeError("stat " + path + ": " + ec.message(), ec.value());
  return fs::is_directory(st);
}

}  // namespace

bool IsInvoiceOriginal(std::string_view ext) {
  return ext == ".ofd" || ext == ".pdf" || ext == ".xml";
}

NewFileProcessor::NewFileProcessor(Deps deps)
    : deps_(std::move(deps)),
      backup_(deps_.prefs,
              [this](const std::string& folder) { return deps_.watcher.IsWatchedFolder(folder); }) {}

Status NewFileProcessor::initWatcher() {
  if (watcher_started_.exchange(true)) return Ok();
  if (Status started = deps_.watcher.StartWatchPelloran(); !started) {
    watcher_started_.store(false);
    return started;
  }
  Result<std::vector<model::CompanyInfo>> rows = deps_.store.GetAllUserCompanyFolders();
  if (!rows) {
    TLOG("error: {}", rows.error().message);
    return Ok();
  }
  SetAllCompanyWatcher(*rows);
  const std::vector<std::string> taken_up = ResumeUnfinishedArchives(*rows);
  PickUpWaitingFiles(*rows, taken_up);
  return Ok();
}

void NewFileProcessor::SetAllCompanyWatcher(const std::vector<model::CompanyInfo>& rows) {
  for (const model::CompanyInfo& row : rows) {
    // The watcher logs a refusal; the other rows are registered all the same.
    static_cast<void>(deps_.watcher.AddWatchFolder(row.WatcherFolder, row.UserId, row.CompanyId,
                                                   row.CompanyName, row.SigStr,
                                                   NewFileCallback()));
  }
}

WatchCallback NewFileProcessor::NewFileCallback() {
  return [this](int64_t user_id, int64_t company_id, const std::string& company_name,
                const std::string& sig, const std::string& path, EventKinds first,
                EventKinds last) {
    return OnNewFile(user_id, company_id, company_name, sig, path, first, last);
  };
}

bool NewFileProcessor::OnNewFile(int64_t user_id, int64_t company_id,
                                 const std::string& company_name, const std::string& sig,
                                 const std::string& path, EventKinds first, EventKinds last) {
  Result<bool> is_dir = ExamineIsDir(path);
  if (!is_dir) {
    TLOG("watch dog cannot open the file {} , error: {}", path, is_dir.error().message);
    return false;
  }
  if (*is_dir) {
    TLOG("watch dog watched a path changed (not a file), ' {} ' {} {}", path, KindsText(first),
         KindsText(last));
    return false;
  }
  TLOG("captured file event: {} , ' {} '  {} {}", platform::ParentDir(path), path,
       KindsText(first), KindsText(last));
  ProcessNewFile(user_id, company_id, company_name, sig, path);
  return true;
}

void NewFileProcessor::ProcessNewFile(int64_t user_id, int64_t company_id,
                                      const std::string& company_name, const std::string& sig,
                                      const std::string& path) {
  Result<bool> is_dir = ExamineIsDir(path);
  if (!is_dir || *is_dir) {
    TLOG("access to file ' {} ' failed!  {}", path,
         is_dir ? std::string("is a directory") : is_dir.error().message);
    return;
  }
  // Only a regular file of the folder itself is processed: a link would have us read, record
  // and move whatever it points at, and a FIFO would hold a thread in its open for ever.
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(own)) {
    TLOG("{:?} is not a regular file: left alone", path);
    return;
  }
  Owner owner{user_id, company_id, company_name, sig};
  bool started = deps_.run_task(
      [this, owner = std::move(owner), path] { ProcessFile(owner, path); });
  if (!started) TLOG("cannot start processing {:?}: the service is stopping", path);
}

void NewFileProcessor::ProcessFile(const Owner& owner, const std::string& path) {
  // Opened once: the size, the digest and the unpacking all read this one file, even if its
  // entry is swapped for a link or a FIFO meanwhile.
  Result<platform::OpenedFile> file = platform::OpenedFile::OpenRegular(path);
  if (!file) {
    TLOG("{:?} cannot be processed: {}: left alone", path, file.error().message);
    return;
  }
  // 1. The archive record.
  auto zip = std::make_shared<model::FilesInfo>();
  zip->FileName = path;
  zip->Size = file->size();
  zip->ZipFileId = 0;
  zip->FileTime = sys::GetFileCreateTime(file->ReadPath());
  zip->ExtType = FileExt(path);
  zip->UserId = owner.user_id;
  zip->CompanyId = owner.company_id;
  zip->CompanyName = owner.company_name;
  zip->Sum = identity::GetFileSumString(file->ReadPath());
  zip->Describle = model::kDescProcessing;
  zip->Status = model::kStatusProcessing;
  zip->FileNumber = 0;

  // 2. Stored first: nothing is unpacked or moved without its record.
  if (Result<int64_t> id = deps_.store.SaveFileInfo(*zip); !id) {
    TLOG("save zip file info into sqlite3 failed! error: {}", id.error().message);
    return;
  }
  ProcessRecorded(owner, zip, path, *file);
}

void NewFileProcessor::ProcessRecorded(const Owner& owner,
                                       const std::shared_ptr<model::FilesInfo>& zip,
                                       const std::string& path, const platform::OpenedFile& file) {
  // 3. to 5. Unpacking, the extracted files' records and their jobs. The archive's id names its
  // own extraction folder, so archives of the same name never share their files.
  Result<Extraction> unpacked = deps_.decompressor.DecompressFile(path, zip->Id, file.ReadPath());
  if (unpacked) {
    std::vector<model::UnzipedFileInfo>& files = unpacked->files;  // the store sets their ids
    {
      std::lock_guard lock(zip->Locker);
      zip->Status = model::kStatusUnzipped;
      zip->Describle = model::kDescUnzipped;
      zip->FileNumber = static_cast<int64_t>(files.size());
      zip->ExtractDir = unpacked->folder;
      static_cast<void>(deps_.store.SaveFileProcessedResult(*zip));  // logs its own failure
    }
    if (Status saved = deps_.store.SaveUnzippedFilesInfo(*zip, files); !saved) {
      TLOG("save unziped files into db failed! err: {}", saved.error().message);
    }
    if (files.empty()) {
      // No job will ever complete this archive: its folder (folders only) goes now.
      std::lock_guard lock(zip->Locker);
      RemoveExtractDir(*zip);
    } else {
      LaunchJobs(owner, zip, files);
    }
  } else {
    TLOG("unzip file failed!!");
    std::vector<model::UnzipedFileInfo> none;
    {
      std::lock_guard lock(zip->Locker);
      zip->Status = model::kStatusUnzipFailed;
      zip->Describle = model::kDescUnzipFailed;
      zip->FileNumber = 0;
      static_cast<void>(deps_.store.SaveFileProcessedResult(*zip));
    }
    if (Status saved = deps_.store.SaveUnzippedFilesInfo(*zip, none); !saved) {
      TLOG("save unziped files into db failed! err: {}", saved.error().message);
    }
  }

  // 6. Out of the watched folder, whatever the extraction gave.
  MoveToBackup(zip, path);
}

void NewFileProcessor::LaunchJobs(const Owner& owner, const std::shared_ptr<model::FilesInfo>& zip,
                                  const std::vector<model::UnzipedFileInfo>& files) {
  const std::string batch_no = std::to_string(deps_.batch_ids.Next());
  // Kept before anything is posted, so uploads resumed after a restart join this batch.
  if (Status saved = deps_.store.SaveArchiveBatch(zip->Id, batch_no); !saved) {
    TLOG("save the batch number of {:?} failed! err: {}", zip->FileName, saved.error().message);
  }
  const std::string device = deps_.uploads.device_id ? deps_.uploads.device_id() : std::string();

  std::vector<std::shared_ptr<UploadFileWorker>> batch;
  for (const model::UnzipedFileInfo& file : files) {
    auto job = NewJob(owner, zip, file.FileId, file.PathName, device);
    if (IsInvoiceOriginal(file.Ext)) {
      job->Description = model::kDescUploading;
      job->Status = model::kStatusUploading;
      job->BatchNo = batch_no;
      job->BatchIndex = static_cast<int64_t>(batch.size()) + 1;
      batch.push_back(std::move(job));
    } else {
      // Completed here, before any upload of this archive is posted, so the completion that
      // finishes the archive is always an upload's.
      job->Description = model::kDescNoUpload;
      job->Status = model::kStatusNoUpload;
      job->Url.clear();
      job->onJobCompleted();
    }
  }

  for (const auto& job : batch) job->BatchTotal = static_cast<int64_t>(batch.size());
  PostUploads(batch);
}

std::shared_ptr<UploadFileWorker> NewFileProcessor::NewJob(
    const Owner& owner, const std::shared_ptr<model::FilesInfo>& zip, int64_t file_id,
    const std::string& path, const std::string& device) {
  auto job = std::make_shared<UploadFileWorker>(deps_.uploads, zip);
  job->FileId = file_id;
  job->PathName = path;
  job->Device = device;
  job->UserId = owner.user_id;
  job->CompanyId = owner.company_id;
  job->CompanyName = owner.company_name;
  job->SigStr = owner.sig;
  return job;
}

void NewFileProcessor::PostUploads(const std::vector<std::shared_ptr<UploadFileWorker>>& batch) {
  for (const auto& job : batch) {
    // Written before posting: once posted, the job belongs to its worker.
    const std::string text = job->PlusText();
    if (Status posted = deps_.pool.Post(job); !posted) {
      TLOG("upload file {} failed! ERROR: {}\n", text, posted.error().message);
      // Counted as failed, so that its archive still reaches its summary.
      job->Description = model::kDescUploadFailed;
      job->Status = model::kStatusUploadFailed;
      job->onJobCompleted();
      continue;
    }
    TLOG("launch upload task : {}\n", text);
  }
}

void NewFileProcessor::MoveToBackup(const std::shared_ptr<model::FilesInfo>& zip,
                                    const std::string& path) {
  Result<std::string> moved = backup_.Backup(path, Timestamp::Now());
  if (!moved) return;  // logged; the record keeps the old path
  std::lock_guard lock(zip->Locker);
  zip->FileName = *moved;
  static_cast<void>(deps_.store.UpdateFileProcessedPathName(zip->Id, *moved));
  TLOG("backuped the file as: {}", *moved);
}

}  // namespace tally::pipeline
