/*
 * Builds ArchiveProcessing and ArchiveRecovery on the shared Deps. At start it runs, once, in
 * order: start the watcher, fill in missing folder owners, register every folder, resume
 * unfinished archives, then pick up waiting files other than those taken up. Each watcher event is
 * checked as a path, and again before processing, then handed to run_task, so the callback never
 * runs the processing itself.
 */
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
#include "service/paths/paths.h"

namespace tally::archive {
namespace {

namespace fs = std::filesystem;

// Examines `path` (links followed): true for a folder, an error when it cannot be examined.
Result<bool> ExamineIsDir(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // With the error_code overload, a missing path yields not_found without setting ec. It is turned
  // into an error here so that callers do not treat it as a plain file.
  if (!ec && st.type() == fs::file_type::not_found) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return MakeError("stat " + path + ": " + ec.message(), ec.value());
  // status follows links, so a link to a folder counts as a folder here.
  return fs::is_directory(st);
}

}  // namespace

// deps_ is set up first, so processing_ and recovery_ bind to the members of deps_ and not to the
// moved-from argument. recovery_ also takes processing_ by reference, which relies on processing_
// being built before it.
NewFileProcessor::NewFileProcessor(Deps deps)
    : deps_(std::move(deps)),
      processing_({deps_.store, deps_.unpacker, deps_.pool, deps_.uploads, deps_.batch_ids,
                   deps_.prefs,
                   [this](const std::string& folder) {
                     // The lambda captures this and asks the watcher whether a folder is one it
                     // watches.
                     return deps_.watcher.IsWatchedFolder(folder);
                   }}),
      recovery_({deps_.store, deps_.unpacker, deps_.watcher, deps_.pool, deps_.uploads,
                 deps_.batch_ids, processing_}) {}

Status NewFileProcessor::StartWatcher() {
  // exchange marks the start as taken before the watcher starts. A second call, even while the
  // first runs, returns Ok at once.
  if (watcher_started_.exchange(true)) return Ok();
  if (Status started = deps_.watcher.Start(); !started) {
    // The flag is cleared again so that a later call may try to start the watcher once more.
    watcher_started_.store(false);
    return started;
  }
  Result<std::vector<model::CompanyInfo>> rows = deps_.store.GetAllUserCompanyFolders();
  if (!rows) {
    TLOG("error: {}", rows.error().message);
    // Ok even though no rows were read: the watcher runs, but no folder is registered and nothing
    // is resumed.
    return Ok();
  }
  RecordFolderOwners(*rows);
  SetAllCompanyWatcher(*rows);
  // The paths given back are passed on so that PickUpWaitingFiles does not hand those same files
  // to the watcher.
  const std::vector<std::string> taken_up = recovery_.ResumeUnfinishedArchives(*rows);
  recovery_.PickUpWaitingFiles(*rows, taken_up);
  return Ok();
}

void NewFileProcessor::RecordFolderOwners(std::vector<model::CompanyInfo>& rows) {
  for (model::CompanyInfo& row : rows) {
    // A negative OwnerUid means no owner is recorded; rows that already have one are left as they
    // are.
    if (row.OwnerUid >= 0) continue;
    Result<platform::LocalUser> owner = platform::OwnerOf(row.WatcherFolder);
    if (!owner) {
      TLOG("the folder {:?} has no recorded user and cannot be examined: {}", row.WatcherFolder,
           owner.error().message);
      continue;
    }
    row.OwnerUid = owner->uid;
    row.OwnerGid = owner->gid;
    // The store's answer is ignored; the row in `rows` still carries the owner for the
    // registrations that follow.
    static_cast<void>(deps_.store.SetFolderOwner(row.Id, row.OwnerUid, row.OwnerGid));
    TLOG("the folder {:?} is now watched as its owner's (uid {})", row.WatcherFolder, owner->uid);
  }
}

void NewFileProcessor::SetAllCompanyWatcher(const std::vector<model::CompanyInfo>& rows) {
  for (const model::CompanyInfo& row : rows) {
    // The watcher logs a refusal; the other rows are registered all the same.
    static_cast<void>(deps_.watcher.AddWatchFolder(row.WatcherFolder, row.UserId, row.CompanyId,
                                                   row.CompanyName, row.Signature,
                                                   NewFileCallback(FolderUserOf(row))));
  }
}

// folder_user is captured by value, and each event builds an Owner from the watcher's arguments
// plus that user.
watch::WatchCallback NewFileProcessor::NewFileCallback(platform::LocalUser folder_user) {
  return [this, folder_user](int64_t user_id, int64_t company_id, const std::string& company_name,
                             const std::string& sig, const std::string& path,
                             watch::EventKinds first, watch::EventKinds last) {
    return OnNewFile(Owner{user_id, company_id, company_name, sig, folder_user}, path, first,
                     last);
  };
}

bool NewFileProcessor::OnNewFile(const Owner& owner, const std::string& path,
                                 watch::EventKinds first, watch::EventKinds last) {
  Result<bool> is_dir = ExamineIsDir(path);
  if (!is_dir) {
    TLOG("watch dog cannot open the file {} , error: {}", path, is_dir.error().message);
    // False for a path that cannot be examined or is a folder; true only once the file has been
    // handed to ProcessNewFile.
    return false;
  }
  if (*is_dir) {
    TLOG("watch dog watched a path changed (not a file), ' {} ' {} {}", path, watch::KindsText(first),
         watch::KindsText(last));
    return false;
  }
  TLOG("captured file event: {} , ' {} '  {} {}", platform::ParentDir(path), path,
       watch::KindsText(first), watch::KindsText(last));
  ProcessNewFile(owner, path);
  return true;
}

void NewFileProcessor::ProcessNewFile(Owner owner, const std::string& path) {
  // Examined again because ProcessNewFile is also called without OnNewFile, and the path may have
  // changed since the event.
  Result<bool> is_dir = ExamineIsDir(path);
  if (!is_dir || *is_dir) {
    TLOG("access to file ' {} ' failed!  {}", path,
         is_dir ? std::string("is a directory") : is_dir.error().message);
    return;
  }
  // Only a regular file of the folder itself is processed: a link would have us read, record
  // and move whatever it points at, and a FIFO would hold a thread in its open for ever.
  std::error_code ec;
  // symlink_status does not follow links, so a link to a regular file, which passed the check
  // above, is refused here.
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(own)) {
    TLOG("{:?} is not a regular file: left alone", path);
    return;
  }
  // owner is moved into the task and path is copied, so the task depends on neither the caller's
  // arguments nor the callback's.
  bool started = deps_.run_task(
      [this, owner = std::move(owner), path] { processing_.Process(owner, path); });
  if (!started) TLOG("cannot start processing {:?}: the service is stopping", path);
}

}  // namespace tally::archive
