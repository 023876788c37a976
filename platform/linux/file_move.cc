#include "platform/file_move.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/folder_walk.h"
#include "platform/linux/unique_fd.h"
#include "platform/path_rules.h"

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// One name in a folder held open.
struct Entry {
  UniqueFd dir;
  std::string name;
  std::string path;  // for messages
};

Result<Entry> OpenEntry(const std::string& path) {
  Result<UniqueFd> dir = OpenFolderNoFollow(ParentDir(path), false);
  if (!dir) return dir.error();
  return Entry{std::move(*dir), BaseName(path), path};
}

Status WriteAll(int fd, const char* data, size_t size, const std::string& to) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("write " + to, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Copies the regular file `from` into the new file `to` and flushes it; `to` is removed again
// when any step fails.
Status CopyIntoNewFile(const Entry& from, const Entry& to) {
  // O_NONBLOCK: a FIFO swapped in must not hang the copy; it is refused below.
  UniqueFd in(
      ::openat(from.dir.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return PosixError("open " + from.path, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return PosixError("fstat " + from.path, errno);
  if (!S_ISREG(st.st_mode)) return PosixError("copy " + from.path, EISDIR);
  struct stat folder {};
  if (::fstat(to.dir.get(), &folder) != 0) return PosixError("fstat " + to.path, errno);

  // O_EXCL: an existing file (or link) at `to` is never opened, let alone replaced. Private
  // until its owner and bits are set.
  UniqueFd out(::openat(to.dir.get(), to.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return PosixError("create " + to.path, errno);

  Status result = [&]() -> Status {
    std::vector<char> buf(1 << 18);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PosixError("read " + from.path, errno);
      if (n == 0) break;
      if (Status s = WriteAll(out.get(), buf.data(), static_cast<size_t>(n), to.path); !s) {
        return s;
      }
    }
    // The folder's owner owns the copy, as if that user had made it. Only root's file-system
    // identity can give a file away; another (a process, or a thread working as a user) keeps
    // the copy as its own, in a folder it could write to anyway.
    if (::fchown(out.get(), folder.st_uid, folder.st_gid) != 0 &&
        ::setfsuid(static_cast<uid_t>(-1)) == 0) {
      return PosixError("chown " + to.path, errno);
    }
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return PosixError("chmod " + to.path, errno);
    if (::fsync(out.get()) != 0) return PosixError("fsync " + to.path, errno);
    if (out.Close() != 0) return PosixError("close " + to.path, errno);
    return Ok();
  }();
  if (!result) ::unlinkat(to.dir.get(), to.name.c_str(), 0);
  return result;
}

}  // namespace

Status MoveFileNoReplace(const std::string& from, const std::string& to) {
  Result<Entry> src = OpenEntry(from);
  if (!src) return src.error();
  Result<Entry> dst = OpenEntry(to);
  if (!dst) return dst.error();
  const int from_dir = src->dir.get();
  const int to_dir = dst->dir.get();
  const char* from_name = src->name.c_str();
  const char* to_name = dst->name.c_str();

  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace flag: a hard link never replaces either (and flags
    // 0 link a link itself, never its target).
    if (::linkat(from_dir, from_name, to_dir, to_name, 0) == 0) {
      if (::unlinkat(from_dir, from_name, 0) == 0) return Ok();
      err = errno;
      ::unlinkat(to_dir, to_name, 0);
      return PosixError("remove " + from, err);
    }
    err = errno;
    if (err != EXDEV && err != EPERM && err != EOPNOTSUPP) {
      return PosixError("link " + from + " " + to, err);
    }
    err = EXDEV;
  }
  if (err != EXDEV) return PosixError("rename " + from + " " + to, err);

  // Across file systems: copy, flush, then remove the source.
  if (Status s = CopyIntoNewFile(*src, *dst); !s) return s;
  if (::unlinkat(from_dir, from_name, 0) != 0) {
    err = errno;
    ::unlinkat(to_dir, to_name, 0);  // one copy only: the file stays where it was
    return PosixError("remove " + from, err);
  }
  return Ok();
}

Status MakeFolders(const std::string& dir) {
  Result<UniqueFd> made = OpenFolderNoFollow(dir, true);
  if (!made) return made.error();
  return Ok();
}

Result<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return PosixError("mkdtemp " + pattern, errno);
  return std::string(buf.data());
}

}  // namespace tally::platform
