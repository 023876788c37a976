#include "platform/file_move.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close may mean lost data).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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
Status CopyIntoNewFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PosixError("open " + from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return PosixError("fstat " + from, errno);
  if (!S_ISREG(st.st_mode)) return PosixError("copy " + from, EISDIR);

  // O_EXCL: an existing file (or link) at `to` is never opened, let alone replaced.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                st.st_mode & 0777));
  if (out.get() < 0) return PosixError("create " + to, errno);

  Status result = [&]() -> Status {
    std::vector<char> buf(1 << 18);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PosixError("read " + from, errno);
      if (n == 0) break;
      if (Status s = WriteAll(out.get(), buf.data(), static_cast<size_t>(n), to); !s) return s;
    }
    if (::fsync(out.get()) != 0) return PosixError("fsync " + to, errno);
    if (out.Close() != 0) return PosixError("close " + to, errno);
    return Ok();
  }();
  if (!result) ::unlink(to.c_str());
  return result;
}

}  // namespace

Status MoveFileNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return Ok();
      err = errno;
      ::unlink(to.c_str());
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
  if (Status s = CopyIntoNewFile(from, to); !s) return s;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());  // one copy only: the file stays where it was
    return PosixError("remove " + from, err);
  }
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
