#include "service/archive/archive_processing.h"

#include <utility>
#include <vector>

#include "common/log.h"
#include "common/timestamp.h"
#include "platform/local_user.h"
#include "service/archive/batch.h"
#include "service/paths/paths.h"

namespace tally::archive {

ArchiveProcessing::ArchiveProcessing(Deps deps)
    : deps_(std::move(deps)), backup_(deps_.prefs, deps_.is_watched_folder) {}

void ArchiveProcessing::Process(const Owner& owner, const std::string& path) {
  // Opened once: the size, the unpacking and the digest all read this one file, even if its
  // entry is swapped for a link or a FIFO meanwhile.
  // Opened as the folder's user: a name there that leads to a file that user cannot read (a
  // hard link to someone else's file) is not read by root on their behalf.
  Result<platform::OpenedFile> file = [&]() -> Result<platform::OpenedFile> {
    platform::FileUserScope as_user;
    if (Status entered = as_user.Enter(owner.folder_user); !entered) return entered.error();
    return platform::OpenedFile::OpenRegular(path);
  }();
  if (!file) {
    TLOG("{:?} cannot be processed: {}: left alone", path, file.error().message);
    return;
  }
  // 1. The archive record.
  model::FilesInfo row;
  row.FileName = path;
  row.Size = file->size();
  row.ZipFileId = 0;
  row.FileTime = paths::GetFileCreateTime(file->ReadPath());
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

void ArchiveProcessing::ProcessRecorded(const std::shared_ptr<Archive>& archive,
                                        const platform::OpenedFile& file) {
  // 3. to 5. Unpacking, the extracted files' records with the batch number, and the batch. The
  // archive's id names its own extraction folder, so archives of the same name never share
  // their files.
  const std::string path = archive->path();
  // The digest is taken from the bytes the unpacking reads, so the file is read once.
  extract::ArchiveSource source(file);
  Result<extract::Extraction> unpacked =
      deps_.unpacker.Unpack(path, archive->id(), source);
  std::vector<model::UnpackedFile> files;  // the store sets their ids
  if (unpacked) {
    files = std::move(unpacked->files);
    archive->Unpacked(unpacked->folder, static_cast<int64_t>(files.size()));
  } else {
    TLOG("unzip file failed!!");
    archive->UnpackFailed();
  }
  std::vector<BatchFile> batch;
  int64_t originals = 0;
  for (const model::UnpackedFile& f : files) {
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

void ArchiveProcessing::MoveToBackup(Archive& archive) {
  Result<std::string> moved =
      backup_.Backup(archive.path(), Timestamp::Now(), archive.owner().folder_user);
  if (!moved) return;  // logged; the record keeps the old path
  archive.set_path(*moved);
  if (deps_.uploads.outcomes != nullptr) {
    deps_.uploads.outcomes->SavePath(archive.id(), *moved);  // committed with the next outcomes
  } else {
    static_cast<void>(deps_.store.UpdateFileProcessedPathName(archive.id(), *moved));
  }
  TLOG("backuped the file as: {}", *moved);
}

}  // namespace tally::archive
