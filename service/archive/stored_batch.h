// An archive's stored files sent again under the batch number and index they were first given:
// the start-up recovery sends the files a stop left without an outcome, the retry from the
// window the files that failed. Both unpack the archive again from its stored path (its backup
// copy once it was moved) and find each file there by its path below the archive's own folder.
//
// Thread-safety: used by one thread; the Archive it counts into is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/archive/archive.h"
#include "service/extract/archive_source.h"
#include "service/extract/archive_unpacker.h"
#include "service/model/file_records.h"

namespace tally::archive {

class StoredBatch {
 public:
  // `files`: every stored file of `archive`, in the order they were stored (the invoice
  // originals' order is their index in the batch). Those `resend` picks are to be sent again;
  // the outcomes of the others are counted into `archive` now, so that its summary counts
  // every file. `files` and `archive` must outlive this object.
  StoredBatch(Archive& archive, const std::vector<model::FilesInfo>& files,
              const std::function<bool(const model::FilesInfo&)>& resend);

  // The files to send again, in stored order.
  const std::vector<const model::FilesInfo*>& pending() const { return pending_; }
  // The batch's total: its invoice originals.
  int64_t total() const { return static_cast<int64_t>(index_.size()); }
  // A file's index in the batch, from 1; 0 for a file that is no invoice original.
  int64_t IndexOf(const model::FilesInfo& file) const;

  // Unpacks the archive again from `source` (its stored path, opened) into its own folder,
  // emptied first, and records that folder and the file count in the archive. On failure
  // (logged by the extraction) the archive is left as it was.
  Status UnpackAgain(extract::ArchiveUnpacker& unpacker, extract::ArchiveSource& source);

  // Where a pending file lies in that unpacking, found by its path below the folder it was
  // unpacked into before; nothing when it is not there or nothing was unpacked.
  std::optional<std::string> FoundPath(const model::FilesInfo& file) const;

 private:
  Archive& archive_;
  const std::vector<model::FilesInfo>& files_;
  std::vector<const model::FilesInfo*> pending_;
  std::map<int64_t, int64_t> index_;  // file id -> its index in the batch
  extract::ArchiveUnpacker* unpacker_ = nullptr;  // set by a successful UnpackAgain
  std::map<std::string, std::string> unpacked_;    // path below the new folder -> path
};

}  // namespace tally::archive
