// What a start does about work the previous run left: archives without their summary are
// finished, and files that arrived while the service was not running are taken up.
//
// Thread-safety: used by the start, one call at a time.
#pragma once

#include <string>
#include <vector>

#include "service/archive/archive_processing.h"
#include "service/model/user_records.h"
#include "service/store/store.h"
#include "service/watch/folder_watcher.h"

namespace tally::archive {

class ArchiveRecovery {
 public:
  // Each must outlive this object.
  struct Deps {
    store::Store& store;
    extract::ArchiveUnpacker& unpacker;
    watch::FolderWatcher& watcher;
    ThreadPool& pool;
    const UploadContext& uploads;
    identity::BatchIdGenerator& batch_ids;
    ArchiveProcessing& processing;
  };

  explicit ArchiveRecovery(Deps deps) : deps_(deps) {}

  // Finishes every archive whose summary was never written, `rows` naming the companies'
  // folders; gives the paths of the archives it took up.
  std::vector<std::string> ResumeUnfinishedArchives(const std::vector<model::CompanyInfo>& rows);

  // Hands every file waiting in a registered folder to the watcher, except the archives
  // just taken up and files whose content was already processed to its summary.
  void PickUpWaitingFiles(const std::vector<model::CompanyInfo>& rows,
                          const std::vector<std::string>& taken_up);

 private:
  void ResumeArchive(const store::StoredArchive& unfinished, const Owner* owner);

  Deps deps_;
};

}  // namespace tally::archive
