/*
 * Reports, from stat, whether others may write to a folder and whether its sticky bit is set; a
 * failed stat returns its errno.
 */
#include "platform/folder_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tally::platform {

Result<OthersAccess> OthersAccessTo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return MakeError("stat " + path + ": " + std::strerror(errno), errno);
  }
  return OthersAccess{(st.st_mode & S_IWOTH) != 0, (st.st_mode & S_ISVTX) != 0};
}

}  // namespace tally::platform
