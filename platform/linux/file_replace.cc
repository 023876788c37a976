#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("write " + name, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The temporary file: open until Close, removed from its folder unless Keep was called.
class TempFile {
 public:
  TempFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // A failed close can mean data that never reached the disk.
  Status Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Ok() : Status(PosixError("close " + name_, errno));
  }
  void Keep() { kept_ = true; }

 private:
  int fd_;
  std::string name_;
  bool kept_ = false;
};

// Writes over the file that the mount point `path` shows. O_NOFOLLOW: a link planted at the
// path does not redirect the write elsewhere.
Status WriteInPlace(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path, errno);
  Status s = WriteAll(fd, content, path);
  if (s && ::fsync(fd) != 0) s = PosixError("fsync " + path, errno);
  if (::close(fd) != 0 && s) s = PosixError("close " + path, errno);
  return s;
}

// True when `path` itself is the root of a mount (a file bound over it), as the kernel tells
// through statx; where it cannot tell, when `path` lies on another file system than its folder.
bool IsMountPoint(const std::string& path, const std::string& folder) {
  struct statx file {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &file) != 0) {
    return false;
  }
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct statx parent {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &parent) != 0) return false;
  return file.stx_dev_major != parent.stx_dev_major || file.stx_dev_minor != parent.stx_dev_minor;
}

// Makes a completed rename durable: the folder's entry is on the disk only once the folder is.
Status SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PosixError("open " + folder, errno);
  Status s = Ok();
  if (::fsync(fd) != 0) s = PosixError("fsync " + folder, errno);
  ::close(fd);
  return s;
}

}  // namespace

Status ReplaceFileContent(const std::string& path, std::string_view content,
                          fs::perms new_file_perms, bool* written_in_place) {
  if (written_in_place != nullptr) *written_in_place = false;
  auto write_in_place = [&] {
    if (written_in_place != nullptr) *written_in_place = true;
    return WriteInPlace(path, content);
  };
  // The replacement takes over the old file's mode and owner, so that readers that could read
  // the old file can read the new one.
  struct stat old {};
  bool existed = ::stat(path.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) return PosixError("stat " + path, errno);
  if (existed && !S_ISREG(old.st_mode)) {
    return MakeError("replace " + path + ": not a regular file", EINVAL);
  }
  mode_t mode =
      existed ? (old.st_mode & 07777) : static_cast<mode_t>(new_file_perms & fs::perms::mask);

  fs::path target(path);
  std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string pattern = folder + "/." + target.filename().string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp opens with O_CREAT | O_EXCL under a random name: nothing existing is reused.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // EROFS: the folder is read-only but the file itself may be mounted writable over it (a
    // container started with a read-only root and its own hosts file).
    if (err == EROFS && existed && IsMountPoint(path, folder)) return write_in_place();
    return PosixError("create temporary file in " + folder, err);
  }
  TempFile tmp(fd, name.data());

  // The owner first: changing it may clear set-id bits that the mode then puts back. fchmod,
  // unlike the mode given at creation, is not narrowed by the umask.
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(tmp.fd(), old.st_uid, old.st_gid) != 0) {
    return PosixError("chown " + tmp.name(), errno);
  }
  if (::fchmod(tmp.fd(), mode) != 0) return PosixError("chmod " + tmp.name(), errno);
  if (Status s = WriteAll(tmp.fd(), content, tmp.name()); !s) return s;
  if (::fsync(tmp.fd()) != 0) return PosixError("fsync " + tmp.name(), errno);
  if (Status s = tmp.Close(); !s) return s;

  if (::rename(tmp.name().c_str(), path.c_str()) != 0) {
    int err = errno;
    // EBUSY: `path` is a mount point. EXDEV: it is mounted from another file system.
    if (err == EBUSY || err == EXDEV) return write_in_place();
    return PosixError("rename " + tmp.name() + " " + path, err);
  }
  tmp.Keep();  // it is `path` now
  return SyncFolder(folder);
}

}  // namespace tally::platform
