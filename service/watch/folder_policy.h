// Which folders may be watched. The service runs as root and moves, unpacks and uploads what
// appears in a watched folder, so a system folder, or one where anybody may put or replace
// files, is never watched.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "platform/local_user.h"

namespace tally::watch {

// Ok when `folder` (an existing folder; links are followed) may be watched; otherwise an error
// saying why: it is at or under an entry of `refused` ("/" refuses only the root folder itself;
// an entry ending in "*" stands for every name it begins: "/lib*" is /lib, /lib64, ...), or
// others may write in it and it has no sticky bit.
Status CheckWatchableFolder(const std::string& folder, const std::vector<std::string>& refused);

// Ok when a user who is not root may have the folder watched as theirs: `chain` is the folder
// then every folder above it (platform::ExamineFolderChain). The folder must be `uid`'s own, and
// each folder above it `uid`'s or root's, and writable by nobody else (group or others) unless
// it is root's and has the sticky bit, as /tmp: there nobody but an entry's owner (and root) may
// rename or remove it, so the way to the folder cannot be swapped. Otherwise an error saying
// which folder fails and why.
Status CheckFolderBelongsTo(const std::vector<platform::FolderFacts>& chain, uint32_t uid);

}  // namespace tally::watch
