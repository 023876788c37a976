#include "service/archive/stored_batch.h"

#include "common/log.h"
#include "service/archive/batch.h"

namespace tally::archive {
namespace {

// The path of an unpacked file below its archive's own folder: the part after `folder`, which
// stays the same when the archive is unpacked again from a copy of another name.
std::string PathBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size() + 1 ||
      path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/') {
    return {};
  }
  return path.substr(folder.size() + 1);
}

}  // namespace

StoredBatch::StoredBatch(Archive& archive, const std::vector<model::FilesInfo>& files,
                         const std::function<bool(const model::FilesInfo&)>& resend)
    : archive_(archive), files_(files) {
  for (const model::FilesInfo& f : files_) {
    if (IsInvoiceOriginal(f.ExtType)) {
      const int64_t index = static_cast<int64_t>(index_.size()) + 1;
      index_.emplace(f.Id, index);
    }
    if (resend(f)) {
      pending_.push_back(&f);
    } else if (std::optional<model::RowState> outcome = model::FileOutcomeOf(f.Status)) {
      archive_.CountSettled(*outcome);
    }
  }
}

int64_t StoredBatch::IndexOf(const model::FilesInfo& file) const {
  auto found = index_.find(file.Id);
  return found == index_.end() ? 0 : found->second;
}

Status StoredBatch::UnpackAgain(extract::ArchiveUnpacker& unpacker,
                                extract::ArchiveSource& source) {
  // Whatever an earlier run left in the archive's folder goes first.
  if (Status removed = unpacker.RemoveArchiveFolder(archive_.id()); !removed) {
    TLOG("cannot remove what was unpacked of {:?}: {}", archive_.path(), removed.error().message);
  }
  Result<extract::Extraction> unpacked =
      unpacker.Unpack(archive_.path(), archive_.id(), source);
  if (!unpacked) return unpacked.error();
  for (const model::UnpackedFile& f : unpacked->files) {
    unpacked_.emplace(PathBelow(f.PathName, unpacked->folder), f.PathName);
  }
  unpacker_ = &unpacker;
  archive_.Unpacked(unpacked->folder, static_cast<int64_t>(files_.size()));
  return Ok();
}

std::optional<std::string> StoredBatch::FoundPath(const model::FilesInfo& file) const {
  if (unpacker_ == nullptr) return std::nullopt;
  // Each file by the folder it lies in: files sent at different times may lie in folders of
  // different names (the folder's name holds the archive's, which the backup move changes).
  const std::string below =
      PathBelow(file.FileName, unpacker_->ArchiveFolderOf(file.FileName, archive_.id()));
  if (below.empty()) return std::nullopt;
  auto found = unpacked_.find(below);
  if (found == unpacked_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tally::archive
