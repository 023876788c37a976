/*
 * Each archive's row and unpacked folder sit behind one mutex. Every public method locks once and
 * calls a Locked helper, so counting, removal and summarising happen under a single lock. Settle
 * adds outcomes, and once done plus failed plus ignored reaches FileNumber, it removes the
 * unpacked folder and returns the summarised row; until then it returns nothing.
 */
#include "service/archive/archive.h"

#include <fmt/format.h>

#include "common/log.h"
#include "platform/extract_output.h"

namespace tally::archive {

// Failures take precedence: SummaryText(3, 1, 2) gives "成功3个,失败1个" and drops the ignored count,
// while SummaryText(3, 0, 2) gives "成功3个,无需上传2个".
std::string SummaryText(int64_t done, int64_t failed, int64_t ignored) {
  std::string text = fmt::format("成功{}个", done);
  if (failed > 0) {
    text += fmt::format(",失败{}个", failed);
  } else if (ignored > 0) {
    text += fmt::format(",无需上传{}个", ignored);
  }
  return text;
}

Archive::Archive(Owner owner, model::FilesInfo row)
    : owner_(std::move(owner)), id_(row.Id), row_(std::move(row)) {}

std::string Archive::path() const {
  MutexLock lock(&mu_);
  return row_.FileName;
}

void Archive::set_path(const std::string& path) {
  MutexLock lock(&mu_);
  row_.FileName = path;
}

model::FilesInfo Archive::row() const {
  MutexLock lock(&mu_);
  return row_;
}

void Archive::Unpacked(const std::string& folder, int64_t files) {
  MutexLock lock(&mu_);
  model::SetState(row_, model::RowState::kArchiveUnzipped);
  row_.FileNumber = files;
  unpacked_to_ = folder;
}

void Archive::UnpackFailed() {
  MutexLock lock(&mu_);
  model::SetState(row_, model::RowState::kArchiveUnzipFailed);
  row_.FileNumber = 0;
}

void Archive::RemoveUnpacked() {
  MutexLock lock(&mu_);
  RemoveUnpackedLocked();
}

void Archive::RemoveUnpackedLocked() {
  if (unpacked_to_.empty()) return;
  if (Status removed = platform::RemoveFolderTree(unpacked_to_); !removed) {
    TLOG("cannot remove the extracted files of {:?}: {}", row_.FileName, removed.error().message);
  }
  // Cleared even when removal failed, so later calls do not try that folder again.
  unpacked_to_.clear();
}

void Archive::CountSettled(model::RowState outcome) {
  MutexLock lock(&mu_);
  CountLocked(outcome);
}

// Any outcome other than uploaded or upload-failed counts as ignored.
void Archive::CountLocked(model::RowState outcome) {
  if (outcome == model::RowState::kFileUploadFailed) {
    ++row_.JobsFailed;
  } else if (outcome == model::RowState::kFileUploaded) {
    ++row_.JobsDone;
  } else {
    ++row_.JobsIgnored;
  }
}

std::optional<model::FilesInfo> Archive::Settle(const std::vector<model::RowState>& outcomes) {
  MutexLock lock(&mu_);
  for (model::RowState outcome : outcomes) {
    CountLocked(outcome);
    TLOG("done:{}, failed:{}, pass:{}, total={}, {:?}", row_.JobsDone, row_.JobsFailed,
         row_.JobsIgnored, row_.FileNumber, row_.FileName);
  }
  // With FileNumber 5, three done and one failed make 4 < 5, so nothing is returned; a fifth
  // outcome settles it. After UnpackFailed, FileNumber is 0, so any call summarises, even with no
  // outcomes.
  if (row_.JobsDone + row_.JobsFailed + row_.JobsIgnored < row_.FileNumber) return std::nullopt;
  return SummariseLocked();
}

model::FilesInfo Archive::Summarise() {
  MutexLock lock(&mu_);
  return SummariseLocked();
}

model::FilesInfo Archive::SummariseLocked() {
  // Every file has been sent or passed over: the unpacked copies are no longer needed. Gone
  // before the summary is stored, so whoever sees the summary finds no copies left.
  RemoveUnpackedLocked();
  row_.Description = SummaryText(row_.JobsDone, row_.JobsFailed, row_.JobsIgnored);
  row_.Status = model::CodeOf(model::RowState::kArchiveSummarised);
  return row_;
}

platform::LocalUser FolderUserOf(const model::CompanyInfo& row) {
  constexpr uint32_t kNobody = 65534;
  // A negative OwnerUid maps both ids to 65534; a negative OwnerGid alone replaces only the group.
  if (row.OwnerUid < 0) return platform::LocalUser{kNobody, kNobody};
  return platform::LocalUser{static_cast<uint32_t>(row.OwnerUid),
                             static_cast<uint32_t>(row.OwnerGid < 0 ? kNobody : row.OwnerGid)};
}

}  // namespace tally::archive
