// Which folders may be watched. The service runs as root and moves, unpacks and uploads what
// appears in a watched folder, so a system folder, or one where anybody may put or replace
// files, is never watched.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace tally::watch {

// Ok when `folder` (an existing folder; links are followed) may be watched; otherwise an error
// saying why: it is at or under an entry of `refused` ("/" refuses only the root folder itself;
// an entry ending in "*" stands for every name it begins: "/lib*" is /lib, /lib64, ...), or
// others may write in it and it has no sticky bit.
Status CheckWatchableFolder(const std::string& folder, const std::vector<std::string>& refused);

}  // namespace tally::watch
