// An archive's files that already have an outcome are never sent again; the others are
// unpacked again from the archive's stored path (the backup copy once it was moved) and sent
// under the batch number and index they had, so the platform receives the batch as it would
// have. Where that cannot be done, an invoice original fails with a description that says why
// (any other file needed no upload and ends as such), so no archive stays "处理中" across a
// restart.
#include "service/archive/archive_recovery.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "common/log.h"
#include "platform/extract_output.h"
#include "platform/local_user.h"
#include "platform/opened_file.h"
#include "platform/path_rules.h"
#include "service/archive/batch.h"
#include "service/archive/stored_batch.h"

namespace tally::archive {
namespace {

namespace fs = std::filesystem;

constexpr char kArchiveGone[] = "上传失败：服务重启时压缩包已不存在，无法重新上传";
constexpr char kUnpackFailed[] = "上传失败：服务重启后压缩包无法重新解压";
constexpr char kEntryGone[] = "上传失败：服务重启后重新解压未找到该文件";
constexpr char kNoFolder[] = "上传失败：服务重启时该公司的监控目录已不存在";

}  // namespace

std::vector<std::string> ArchiveRecovery::ResumeUnfinishedArchives(
    const std::vector<model::CompanyInfo>& rows) {
  std::vector<std::string> taken_up;
  Result<std::vector<store::StoredArchive>> unfinished = deps_.store.FindUnfinishedArchives();
  if (!unfinished) return taken_up;  // logged by the store
  for (const store::StoredArchive& archive : *unfinished) {
    std::optional<Owner> owner;
    for (const model::CompanyInfo& row : rows) {
      if (row.UserId == archive.archive.UserId && row.CompanyId == archive.archive.CompanyId) {
        owner = Owner{row.UserId, row.CompanyId, row.CompanyName, row.Signature, FolderUserOf(row)};
        break;
      }
    }
    ResumeArchive(archive, owner ? &*owner : nullptr);
    taken_up.push_back(archive.archive.FileName);
  }
  return taken_up;
}

void ArchiveRecovery::ResumeArchive(const store::StoredArchive& unfinished,
                                     const Owner* owner) {
  const model::FilesInfo& row = unfinished.archive;
  const std::string path = row.FileName;
  // The archive's file (its backup copy once moved) is read as its folder's user. Without a
  // folder row it is never read: whether it is still there is only for the log.
  const Owner nobody{row.UserId, row.CompanyId, row.CompanyName, "",
                     FolderUserOf(model::CompanyInfo{})};
  Result<platform::OpenedFile> file = [&]() -> Result<platform::OpenedFile> {
    if (owner == nullptr) return MakeError("no folder row");
    platform::FileUserScope as_user;
    if (Status entered = as_user.Enter(owner->folder_user); !entered) return entered.error();
    return platform::OpenedFile::OpenRegular(path);
  }();
  std::error_code exists_ec;
  const bool present =
      owner != nullptr ? file.has_value()
                       : fs::is_regular_file(fs::symlink_status(path, exists_ec));
  // What the cut-short run unpacked, found by the archive's id, is of no more use: the files
  // are unpacked again below if they are needed.
  if (Status removed = deps_.unpacker.RemoveArchiveFolder(row.Id); !removed) {
    TLOG("at start: cannot remove what was unpacked of {:?}: {}", path, removed.error().message);
  }
  auto archive = std::make_shared<Archive>(owner ? *owner : nobody, row);

  if (unfinished.files.empty()) {
    // Stopped before its files were recorded: nothing was sent, so it is processed afresh.
    if (present && owner != nullptr) {
      TLOG("at start: archive {} {:?} was cut short before its files were recorded: processing "
           "it again", row.Id, path);
      deps_.processing.ProcessRecorded(archive, *file);
      return;
    }
    TLOG("at start: archive {} {:?} was cut short before its files were recorded and {}: "
         "marked as failed", row.Id, path,
         present ? "its company folder is gone" : "it is no longer there");
    archive->UnpackFailed();
    static_cast<void>(deps_.store.SaveFileProcessedResult(archive->row()));
    return;
  }

  // The outcomes already stored count as they are; the files without one are sent again.
  StoredBatch stored(*archive, unfinished.files, [](const model::FilesInfo& f) {
    return !model::FileOutcomeOf(f.Status).has_value();
  });
  TLOG("at start: archive {} {:?} has {} of {} files without an outcome: resuming it", row.Id,
       path, stored.pending().size(), unfinished.files.size());

  const int64_t file_count = static_cast<int64_t>(unfinished.files.size());
  if (stored.pending().empty()) {
    // Every file had its outcome; only the summary was missing.
    archive->Unpacked("", file_count);
    const model::FilesInfo summary = archive->Summarise();
    static_cast<void>(deps_.store.SaveOutcomes({}, &summary));
    return;
  }

  const char* reason = nullptr;
  if (owner == nullptr) {
    reason = kNoFolder;
  } else if (!present) {
    reason = kArchiveGone;
  } else if (extract::ArchiveSource source(*file);
             !stored.UnpackAgain(deps_.unpacker, source)) {
    reason = kUnpackFailed;
  }
  if (reason != nullptr) {
    archive->Unpacked("", file_count);
    TLOG("at start: the files of archive {} {:?} cannot be sent again: {}", row.Id, path, reason);
  }

  std::vector<Settled> settled;
  std::vector<BatchFile> batch;
  for (const model::FilesInfo* f : stored.pending()) {
    const int64_t index = stored.IndexOf(*f);
    if (index == 0) {
      // A file that is no invoice original needed no upload, whatever became of the archive.
      batch.push_back({f->Id, f->FileName, 0});
    } else if (reason != nullptr) {
      Settled failed = SettledAs(f->Id, f->FileName, model::RowState::kFileUploadFailed);
      failed.description = reason;
      settled.push_back(std::move(failed));
    } else if (std::optional<std::string> found = stored.FoundPath(*f); !found) {
      TLOG("at start: {:?} of archive {} {:?} is not in it any more: {}", f->FileName, row.Id,
           path, kEntryGone);
      Settled failed = SettledAs(f->Id, f->FileName, model::RowState::kFileUploadFailed);
      failed.description = kEntryGone;
      settled.push_back(std::move(failed));
    } else {
      batch.push_back({f->Id, *found, index});
    }
  }
  std::string batch_no = unfinished.batch_no;
  if (batch_no.empty() && reason == nullptr) {
    // Never posted: none of its uploads reached the platform, so a new batch is as good.
    batch_no = std::to_string(deps_.batch_ids.Next());
    static_cast<void>(deps_.store.SaveArchiveBatch(row.Id, batch_no));
  }
  LaunchBatch(deps_.uploads, deps_.pool, archive, batch_no, stored.total(), batch,
              std::move(settled));
  // Still in the watched folder when the run stopped before its move.
  if (reason == nullptr && deps_.watcher.IsWatchedFolder(platform::ParentDir(path))) {
    deps_.processing.MoveToBackup(*archive);
  }
}

void ArchiveRecovery::PickUpWaitingFiles(const std::vector<model::CompanyInfo>& rows,
                                          const std::vector<std::string>& taken_up) {
  for (const model::CompanyInfo& row : rows) {
    if (!deps_.watcher.IsWatchedFolder(row.WatcherFolder)) continue;  // refused, logged
    // Listed and opened as the folder's user; the store is used outside that identity.
    const platform::LocalUser folder_user = FolderUserOf(row);
    std::vector<std::string> listed;
    std::error_code ec;
    {
      platform::FileUserScope as_user;
      if (Status entered = as_user.Enter(folder_user); !entered) {
        TLOG("at start: cannot list {:?} as uid {}: {}", row.WatcherFolder, folder_user.uid,
             entered.error().message);
        continue;
      }
      for (fs::directory_iterator it(row.WatcherFolder, ec), end; !ec && it != end;
           it.increment(ec)) {
        listed.push_back(it->path().string());
      }
    }
    for (const std::string& path : listed) {
      if (std::find(taken_up.begin(), taken_up.end(), path) != taken_up.end()) continue;
      // Opened as processing opens it (no link followed, no wait on a FIFO), so an entry
      // swapped after the listing cannot hang the start; what is no regular file is left to
      // the watcher, as before.
      Result<platform::OpenedFile> file = [&]() -> Result<platform::OpenedFile> {
        platform::FileUserScope as_user;
        if (Status entered = as_user.Enter(folder_user); !entered) return entered.error();
        return platform::OpenedFile::OpenRegular(path);
      }();
      if (!file) continue;
      const std::string sum = extract::ArchiveSource(*file).Digest();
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

}  // namespace tally::archive
