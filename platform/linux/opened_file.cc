#include "platform/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/folder_walk.h"
#include "platform/path_rules.h"

namespace tally::platform {

Result<OpenedFile> OpenedFile::OpenRegular(const std::string& path) {
  // The folder is reached one name at a time: a folder above it that another user swapped for
  // a link (after the file's events came) cannot lead this process to a file elsewhere.
  Result<UniqueFd> folder = OpenFolderNoFollow(ParentDir(path), /*create=*/false);
  if (!folder) return folder.error();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  const int fd = ::openat(folder->get(), BaseName(path).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return MakeError(path + " is a symbolic link", err);
    return MakeError("open " + path + ": " + std::strerror(err), err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return MakeError(path + " is not a regular file", err);
  }
  // Reads of a regular file never block; clear the flag for the readers that share it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The kernel resolves this name to the open file itself, not to the directory entry.
  return OpenedFile(fd, "/proc/self/fd/" + std::to_string(fd), static_cast<int64_t>(st.st_size));
}

Result<OpenedFile> OpenedFile::Adopt(intptr_t handle) {
  const int fd = static_cast<int>(handle);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return MakeError("descriptor " + std::to_string(fd) + " is not a regular file", EINVAL);
  }
  return OpenedFile(fd, "/proc/self/fd/" + std::to_string(fd), static_cast<int64_t>(st.st_size));
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      read_path_(std::move(other.read_path_)),
      size_(other.size_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
    read_path_ = std::move(other.read_path_);
    size_ = other.size_;
  }
  return *this;
}

OpenedFile::~OpenedFile() { Release(); }

Result<size_t> OpenedFile::ReadAt(int64_t offset, void* buffer, size_t size) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(static_cast<int>(handle_), static_cast<char*>(buffer) + done,
                              size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError(std::string("read: ") + std::strerror(errno), errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void OpenedFile::Release() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

}  // namespace tally::platform
