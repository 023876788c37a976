// Reaching a folder by descriptor, one name at a time, so that a link that another user put on
// the way cannot lead this (root) process into a folder of the system.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/linux/unique_fd.h"

namespace tally::platform {

// Opens the folder `path` (absolute, or relative to the working folder) for use with the *at
// calls. Each name is opened relative to the folder before it with O_NOFOLLOW. A symbolic link
// on the way is followed only where nobody but root can have put it: the link is root's, and so
// is the folder holding it, which no other user may write to (system links such as /var/run).
// Any other link fails with the code ELOOP and a message naming it.
//
// With `create`, missing folders are made (0777 less the umask) and given the owner and group
// of the folder they are made in, as if that folder's owner had made them.
Result<UniqueFd> OpenFolderNoFollow(const std::string& path, bool create);

}  // namespace tally::platform
