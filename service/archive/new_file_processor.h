// New-file processing: at start the watcher is started, every stored company folder is
// registered with it and what the previous run left is taken up (see ArchiveRecovery); every
// file that settles in a watched folder is then processed as an archive (see
// ArchiveProcessing) on a task of its own.
//
// Thread-safety: every member may be called from any thread. The callback runs on a watcher
// task and returns quickly; each settled file is processed on a task of its own (see
// TaskRunner), so several files are processed at once.
//
// Outlives every task it posts: the watcher's callbacks, the processing tasks and the upload
// jobs use this object and its Deps by reference, so their owner stops the watcher, the
// processing pool, the callback threads and the upload pool before destroying it (see
// archive::Pipeline::Stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/opened_file.h"
#include "service/identity/batch_id.h"
#include "service/model/user_records.h"
#include "service/archive/archive_processing.h"
#include "service/archive/archive_recovery.h"
#include "service/archive/upload_job.h"
#include "common/thread_pool.h"
#include "service/watch/folder_watcher.h"
#include "service/extract/archive_unpacker.h"
#include "service/store/store.h"

namespace tally::archive {

// Starts `task` on a thread that may block for long (extraction, the database), waiting for
// room when many tasks wait; false only when the task can never be started (the service
// stops; the file is then taken up at the next start).
using TaskRunner = std::function<bool(std::function<void()> task)>;

class NewFileProcessor {
 public:
  // Each must outlive this object.
  struct Deps {
    watch::FolderWatcher& watcher;
    store::Store& store;
    extract::ArchiveUnpacker& unpacker;
    ThreadPool& pool;
    const UploadContext& uploads;  // the jobs' platform client, store and device identifier
    identity::BatchIdGenerator& batch_ids;
    prefs::Preferences& prefs;  // the value "backupFolder"
    TaskRunner run_task;
  };

  explicit NewFileProcessor(Deps deps);

  NewFileProcessor(const NewFileProcessor&) = delete;
  NewFileProcessor& operator=(const NewFileProcessor&) = delete;

  // After the store is open and before the local API listens: starts the watcher, registers
  // every stored folder of every user, finishes the archives a stop or a crash left without
  // their summary, and hands the files that arrived in the folders while the service was not
  // running to the watcher. Rows that cannot be read leave the service without folders
  // (logged). Only the first call that succeeds does anything, so a start routine that is
  // tried again never starts a second watcher. A watcher that cannot be started gives its
  // error (see watch::FolderWatcher::Start) and nothing else is done.
  Status StartWatcher();

  // Registers each row's folder with the new-file callback, in order; a refused row is logged
  // by the watcher and the others are still registered.
  void SetAllCompanyWatcher(const std::vector<model::CompanyInfo>& rows);

  // The callback for every registration (here and when folder settings are saved): files of
  // the folder are processed as `folder_user` (see Owner::folder_user).
  watch::WatchCallback NewFileCallback(platform::LocalUser folder_user = {});

  // Starts the processing task for the file and returns at once; a path that cannot be
  // examined or is a folder is logged and left alone.
  void ProcessNewFile(Owner owner, const std::string& path);

  // Rows stored before folders kept their account get the owner of their folder, stored
  // (logged); a folder that cannot be examined leaves its row without one.
  void RecordFolderOwners(std::vector<model::CompanyInfo>& rows);

 private:
  bool OnNewFile(const Owner& owner, const std::string& path, watch::EventKinds first,
                 watch::EventKinds last);

  Deps deps_;
  ArchiveProcessing processing_;
  ArchiveRecovery recovery_;
  std::atomic<bool> watcher_started_{false};
};

}  // namespace tally::archive
