// An archive's processing, from its settled file to its batch: the file opened once, its row
// stored first, unpacked (its digest taken from the same reads), the outcome stored with its
// files and batch number, its batch launched and the file moved to its backup folder. The
// uploads then settle its files through its archive::Archive until the last one completes it.
//
// Thread-safety: every member may be called from any thread; each archive is processed by one
// task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/opened_file.h"
#include "service/archive/archive.h"
#include "service/archive/backup_mover.h"
#include "service/archive/upload_job.h"
#include "common/thread_pool.h"
#include "service/extract/archive_unpacker.h"
#include "service/identity/batch_id.h"
#include "service/preferences/preferences.h"
#include "service/store/store.h"

namespace tally::archive {

class ArchiveProcessing {
 public:
  // Each must outlive this object.
  struct Deps {
    store::Store& store;
    extract::ArchiveUnpacker& unpacker;
    ThreadPool& pool;
    const UploadContext& uploads;  // the jobs' platform client, store and device identifier
    identity::BatchIdGenerator& batch_ids;
    prefs::Preferences& prefs;  // the value "backupFolder"
    // Whether a folder is watched: a backup folder is never made in one.
    std::function<bool(const std::string& folder)> is_watched_folder;
  };

  explicit ArchiveProcessing(Deps deps);

  ArchiveProcessing(const ArchiveProcessing&) = delete;
  ArchiveProcessing& operator=(const ArchiveProcessing&) = delete;

  // The whole processing of the settled file at `path` of `owner`'s folder; a file that cannot
  // be opened as a regular file is logged and left alone.
  void Process(const Owner& owner, const std::string& path);

  // The steps after the archive's row exists (also for an archive a restart takes up before
  // its files were recorded): unpacking, the files' rows, their batch and the move to the
  // backup folder.
  void ProcessRecorded(const std::shared_ptr<Archive>& archive, const platform::OpenedFile& file);

  // Moves the archive's file into its backup folder and records the new path; a failure is
  // logged and the row keeps the old path.
  void MoveToBackup(Archive& archive);

 private:
  Deps deps_;
  BackupMover backup_;
};

}  // namespace tally::archive
