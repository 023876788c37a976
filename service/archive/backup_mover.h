// The last step of processing a settled file: moving it out of the watched folder into a
// backup folder under a time-stamped name, never replacing a file that is already there.
//
// Thread-safety: every member may be called from several processing tasks at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/timestamp.h"
#include "platform/local_user.h"
#include "service/preferences/preferences.h"

namespace tally::archive {

// "2024-03-05 14：07：09 a.zip": the local date, the local time with full-width colons, one
// space and `base_name`.
std::string BackupName(const Timestamp& now, std::string_view base_name);

class BackupMover {
 public:
  // Whether a folder is watched: a backup folder that is would hand every archive back to the
  // watcher as a new file.
  using IsWatched = std::function<bool(const std::string& folder)>;

  // `prefs` holds the value "backupFolder" and must outlive this object.
  explicit BackupMover(prefs::Preferences& prefs, IsWatched is_watched = {});

  // The cleaned registry value "backupFolder"; empty when it is not set.
  std::string ConfiguredFolder();

  // The backup folder for `file`, created with its parents: `configured` (ConfiguredFolder)
  // when it is not empty, else ".backup" in the file's own folder. When that folder
  // cannot be created, a new folder "_zqt_rpa_..." in the temporary directory. An error (logged
  // here) when that fails too, and when the folder is reached through a link that another user
  // could have put there (platform::MakeFolders): such a folder is never replaced by another.
  Result<std::string> PrepareFolder(const std::string& file, const std::string& configured);

  // Moves `file` into its backup folder under BackupName(now, its base name) and returns the
  // new path. A backup folder that is watched, that others may write in, or that the folder's
  // user cannot write in, is refused. Every failure is logged here; the file then stays where
  // it was. Everything but reading the setting is done as `folder_user`, the account of the
  // file's folder (see platform::FileUserScope; root: as the service).
  Result<std::string> Backup(const std::string& file, const Timestamp& now,
                             const platform::LocalUser& folder_user = {});

 private:
  prefs::Preferences& prefs_;
  IsWatched is_watched_;
};

}  // namespace tally::archive
