// One folder registration of the watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/watch/watch_events.h"

namespace tally::watch {

// Called once a file of a registered folder has settled, with the registration's user id,
// company id, company name and upload signature, then the file's full path and the kinds of the
// first and the last event of its burst. Runs on a task of its own; the result is not used.
using WatchCallback = std::function<bool(
    int64_t user_id, int64_t company_id, const std::string& company_name, const std::string& sig,
    const std::string& path, EventKinds first, EventKinds last)>;

// Immutable once registered; shared by the folder table and the files pending in the folder.
struct WatchedFolder {
  std::string Folder;  // normalised path, letter case kept
  int64_t UserId = 0;
  int64_t CompanyId = 0;
  std::string CompanyName;
  std::string Signature;  // never logged in the clear
  WatchCallback OnSettled;
};

}  // namespace tally::watch
