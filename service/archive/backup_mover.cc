/*
 * Moves a processed archive out of its watched folder into a backup folder. Backup reads the
 * configured folder as the service, then takes on the folder user's identity for everything else.
 * PrepareFolder picks and creates the folder, trying the configured one, then ".backup" beside the
 * file, then a fresh temporary folder. Backup then refuses watched folders, folders others may
 * write in and folders the user cannot write in. Finally it moves the file under a BackupName
 * without replacing anything, or logs why the file stays.
 */
#include "service/archive/backup_mover.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "platform/file_move.h"
#include "platform/folder_access.h"
#include "platform/local_user.h"
#include "platform/path_rules.h"
#include "platform/system_paths.h"

namespace tally::archive {
namespace {

constexpr std::string_view kBackupValue = "backupFolder";
constexpr char kBackupDirName[] = ".backup";
constexpr char kTempPrefix[] = "_zqt_rpa_";

}  // namespace

std::string BackupName(const Timestamp& now, std::string_view base_name) {
  using namespace std::chrono;
  // A zero timestamp counts as the epoch, so only the offset moves it. Integer division drops the
  // fraction: 1709618829.999 s becomes 1709618829, and adding 8*3600 gives 1709647629, which is
  // 2024-03-05 14:07:09.
  const int64_t local_seconds =
      (now.IsZero() ? 0 : now.unix_nanos / 1'000'000'000) + now.utc_offset_seconds;
  const sys_seconds t{seconds(local_seconds)};
  // floor rounds toward the earlier day, so the time of day stays within 0 to 24 h even for local
  // seconds before the epoch.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}：{:02d}：{:02d} {}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), base_name);
}

BackupMover::BackupMover(prefs::Preferences& prefs, IsWatched is_watched)
    : prefs_(prefs), is_watched_(std::move(is_watched)) {}

std::string BackupMover::ConfiguredFolder() {
  // ok is false when the value is not set, and that also yields the empty result.
  auto [value, type, ok] = prefs_.GetPreferenceStringValue(prefs::kPelloranKey, kBackupValue);
  // An empty value names no folder (cleaned, it would be the service's working directory).
  return ok && !value.empty() ? platform::CleanPath(value) : std::string();
}

Result<std::string> BackupMover::PrepareFolder(const std::string& file,
                                               const std::string& configured) {
  std::string dir = !configured.empty()
                        ? configured
                        : platform::JoinPath({platform::ParentDir(file), kBackupDirName});
  Status made = platform::MakeFolders(dir);
  if (made) return dir;
  // Returns at once, with no temporary fallback, so a link on the way sends the archive nowhere.
  if (made.error().code == ELOOP) {
    // Someone else's link on the way: not a folder that cannot be made, but one that must not
    // be used; the archive stays where it is.
    TLOG(
        "backup folder {:?} is reached through a link that is not followed: {:?} stays where it "
        "is ({})",
        dir, file, made.error().message);
    return made.error();
  }
  TLOG("mkdir ' {} ' failed! err: {}", dir, made.error().message);

  // Each call that gets here makes a new uniquely named folder, so repeated failures leave one
  // temporary folder per archive moved.
  Result<std::filesystem::path> temp = platform::TempDir();
  Result<std::string> fresh = temp ? platform::MakeUniqueDir(temp->string(), kTempPrefix)
                                   : Result<std::string>(temp.error());
  if (!fresh) TLOG("open Temp folder error!! {}", fresh.error().message);
  return fresh;
}

Result<std::string> BackupMover::Backup(const std::string& file, const Timestamp& now,
                                        const platform::LocalUser& folder_user) {
  // The service's own settings are read as the service; the folders and the move are the
  // folder's user's work.
  const std::string configured = ConfiguredFolder();
  // The scope lives until the function returns, so PrepareFolder, the checks and the move all run
  // as folder_user.
  platform::FileUserScope as_user;
  if (Status entered = as_user.Enter(folder_user); !entered) {
    TLOG("cannot work as uid {} to move {:?} to its backup folder: {}: it stays where it is",
         folder_user.uid, file, entered.error().message);
    return entered.error();
  }
  Result<std::string> dir = PrepareFolder(file, configured);
  if (!dir) return dir.error();
  // An empty callback skips this check.
  if (is_watched_ && is_watched_(*dir)) {
    TLOG("backup folder {:?} is a watched folder: {:?} stays where it is", *dir, file);
    return MakeError("the backup folder is a watched folder");
  }
  // When the access cannot be read, the folder is refused just as an open one is.
  const Result<platform::OthersAccess> others = platform::OthersAccessTo(*dir);
  if (!others || others->may_add) {
    TLOG("backup folder {:?} is writable by others: {:?} stays where it is", *dir, file);
    return MakeError("the backup folder is writable by others");
  }
  // Judged by the thread's file-system identity: a folder its user cannot write is not written
  // with root's override.
  if (Status writable = platform::CheckCanWriteFolder(*dir); !writable) {
    TLOG("backup folder {:?} cannot be written by the folder's user: {:?} stays where it is ({})",
         *dir, file, writable.error().message);
    return writable.error();
  }
  const std::string target = platform::JoinPath({*dir, BackupName(now, platform::BaseName(file))});
  // Two archives with the same base name moved in the same second get the same target; the second
  // move then fails and that file stays in place.
  if (Status moved = platform::MoveFileNoReplace(file, target); !moved) {
    TLOG("Move {:?} to {:?} failed! Error: {}", file, target, moved.error().message);
    return moved.error();
  }
  return target;
}

}  // namespace tally::archive
