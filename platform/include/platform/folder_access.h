// Who besides a folder's owner may put files into it.
#pragma once

#include <string>

#include "common/result.h"

namespace tally::platform {

struct OthersAccess {
  // Any user may create entries in the folder: on Linux, writable by others; on Windows, its
  // access list lets Everyone, Authenticated Users or Users add files.
  bool may_add = false;
  // Entries are kept from other users' removal or replacement: on Linux, the sticky bit. Not
  // examined on Windows (false).
  bool entries_protected = false;
};

// What users other than the owner may do in the folder `path` (links followed).
Result<OthersAccess> OthersAccessTo(const std::string& path);

}  // namespace tally::platform
