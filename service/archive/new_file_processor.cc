#include "service/archive/new_file_processor.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "common/timestamp.h"
#include "platform/opened_file.h"
#include "platform/path_rules.h"
#include "service/archive/batch.h"
#include "service/system/paths.h"

namespace tally::archive {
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

watch::WatchCallback NewFileProcessor::NewFileCallback() {
  return [this](int64_t user_id, int64_t company_id, const std::string& company_name,
                const std::string& sig, const std::string& path, watch::EventKinds first,
                watch::EventKinds last) {
    return OnNewFile(user_id, company_id, company_name, sig, path, first, last);
  };
}

bool NewFileProcessor::OnNewFile(int64_t user_id, int64_t company_id,
                                 const std::string& company_name, const std::string& sig,
                                 const std::string& path, watch::EventKinds first,
                                 watch::EventKinds last) {
  Result<bool> is_dir = ExamineIsDir(path);
  if (!is_dir) {
    TLOG("watch dog cannot open the file {} , error: {}", path, is_dir.error().message);
    return false;
  }
  if (*is_dir) {
    TLOG("watch dog watched a path changed (not a file), ' {} ' {} {}", path, watch::KindsText(first),
         watch::KindsText(last));
    return false;
  }
  TLOG("captured file event: {} , ' {} '  {} {}", platform::ParentDir(path), path,
       watch::KindsText(first), watch::KindsText(last));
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
  // Opened once: the size, the unpacking and the digest all read this one file, even if its
  // entry is swapped for a link or a FIFO meanwhile.
  Result<platform::OpenedFile> file = platform::OpenedFile::OpenRegular(path);
  if (!file) {
    TLOG("{:?} cannot be processed: {}: left alone", path, file.error().message);
    return;
  }
  // 1. The archive record.
  model::FilesInfo row;
  row.FileName = path;
  row.Size = file->size();
  row.ZipFileId = 0;
  row.FileTime = sys::GetFileCreateTime(file->ReadPath());
  row.ExtType = extract::FileExt(path);
  row.UserId = owner.user_id;
  row.CompanyId = owner.company_id;
  row.CompanyName = owner.company_name;
  model::SetState(row, model::RowState::kArchiveProcessing);
  row.FileNumber = 0;

  // 2. Stored first: nothing is unpacked or moved without its record.
  if (Result<int64_t> id = deps_.store.SaveFileInfo(row); !id) {
    TLOG("save zip file info into sqlite3 failed! error: {}", id.error().message);
    return;
  }
  ProcessRecorded(std::make_shared<Archive>(owner, std::move(row)), *file);
}

void NewFileProcessor::ProcessRecorded(const std::shared_ptr<Archive>& archive,
                                       const platform::OpenedFile& file) {
  // 3. to 5. Unpacking, the extracted files' records with the batch number, and the batch. The
  // archive's id names its own extraction folder, so archives of the same name never share
  // their files.
  const std::string path = archive->path();
  // The digest is taken from the bytes the unpacking reads, so the file is read once.
  extract::ArchiveSource source(file);
  Result<extract::Extraction> unpacked =
      deps_.decompressor.DecompressFile(path, archive->id(), source);
  std::vector<model::UnzipedFileInfo> files;  // the store sets their ids
  if (unpacked) {
    files = std::move(unpacked->files);
    archive->Unpacked(unpacked->folder, static_cast<int64_t>(files.size()));
  } else {
    TLOG("unzip file failed!!");
    archive->UnpackFailed();
  }
  std::vector<BatchFile> batch;
  int64_t originals = 0;
  for (const model::UnzipedFileInfo& f : files) {
    batch.push_back({0, f.PathName, IsInvoiceOriginal(f.Ext) ? ++originals : 0});
  }
  // Kept with the files before anything is posted, so uploads resumed after a restart join
  // this batch.
  const std::string batch_no = files.empty() ? "" : std::to_string(deps_.batch_ids.Next());
  model::FilesInfo row = archive->row();
  row.Sum = source.Digest();
  if (Status saved = deps_.store.SaveExtraction(row, files, batch_no); !saved) {
    TLOG("save unziped files into db failed! err: {}", saved.error().message);
    // Without their rows the files cannot be settled: the next start takes the archive up
    // again ("处理中" with no files).
    archive->RemoveUnpacked();
  } else if (files.empty()) {
    // No file will ever complete this archive: its folder (folders only) goes now.
    archive->RemoveUnpacked();
  } else {
    for (size_t i = 0; i < files.size(); ++i) batch[i].file_id = files[i].FileId;
    LaunchBatch(deps_.uploads, deps_.pool, archive, batch_no, originals, batch);
  }

  // 6. Out of the watched folder, whatever the extraction gave.
  MoveToBackup(*archive);
}

void NewFileProcessor::MoveToBackup(Archive& archive) {
  Result<std::string> moved = backup_.Backup(archive.path(), Timestamp::Now());
  if (!moved) return;  // logged; the record keeps the old path
  archive.set_path(*moved);
  static_cast<void>(deps_.store.UpdateFileProcessedPathName(archive.id(), *moved));
  TLOG("backuped the file as: {}", *moved);
}

}  // namespace tally::archive
