// One archive from its settled file to its summary: who it belongs to, its row, the folder it
// was unpacked into and the outcomes of its files. Shared by its processing task and its
// upload jobs; the last outcome counted finishes it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "platform/local_user.h"
#include "service/model/file_records.h"
#include "service/model/user_records.h"

namespace tally::archive {

// The company folder an archive arrived in: whose it is and how its uploads are signed.
struct Owner {
  int64_t user_id = 0;
  int64_t company_id = 0;
  std::string company_name;
  std::string sig;  // never logged in the clear
  // The local account the folder was registered by: every file operation in the folder, and
  // on the archive's file wherever it is moved, runs as this account (root: as today).
  platform::LocalUser folder_user{};
};

// The account of a stored folder row; a row without one (its folder was gone when the owners
// were recorded) gets the unprivileged "nobody", which reaches nothing of anybody's.
platform::LocalUser FolderUserOf(const model::CompanyInfo& row);

// The text of a completed archive: "成功%d个", then ",失败%d个" when some failed, else
// ",无需上传%d个" when some needed no upload.
std::string SummaryText(int64_t done, int64_t failed, int64_t ignored);

class Archive {
 public:
  // `row` is the archive's stored row (its Id set).
  Archive(Owner owner, model::FilesInfo row);

  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const Owner& owner() const { return owner_; }
  int64_t id() const { return id_; }
  // The archive's path: where it settled, then its backup copy.
  std::string path() const EXCLUDES(mu_);
  void set_path(const std::string& path) EXCLUDES(mu_);
  // A copy of the row as it stands, for the store.
  model::FilesInfo row() const EXCLUDES(mu_);

  // Unpacked into `folder` (removed once the last file settles) to `files` files.
  void Unpacked(const std::string& folder, int64_t files) EXCLUDES(mu_);
  // Could not be unpacked: no file will ever settle.
  void UnpackFailed() EXCLUDES(mu_);
  // Removes the folder the archive was unpacked into, if any; a failure is logged.
  void RemoveUnpacked() EXCLUDES(mu_);

  // Counts files that settled earlier (a restart resumes the archive with them).
  void CountSettled(model::RowState outcome) EXCLUDES(mu_);
  // Counts the outcomes of files that settled now. When that settles the archive's last file,
  // the unpacked copies are removed and the row with its summary (status 1) is given back, to
  // be stored with the outcomes.
  std::optional<model::FilesInfo> Settle(const std::vector<model::RowState>& outcomes)
      EXCLUDES(mu_);
  // The row with its summary from the counts so far (the unpacked copies removed): for an
  // archive whose every file had its outcome before a restart.
  model::FilesInfo Summarise() EXCLUDES(mu_);

 private:
  void CountLocked(model::RowState outcome) REQUIRES(mu_);
  void RemoveUnpackedLocked() REQUIRES(mu_);
  model::FilesInfo SummariseLocked() REQUIRES(mu_);

  const Owner owner_;
  const int64_t id_;
  mutable Mutex mu_;
  model::FilesInfo row_ GUARDED_BY(mu_);
  std::string unpacked_to_ GUARDED_BY(mu_);
};

}  // namespace tally::archive
