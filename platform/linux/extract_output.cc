/*
 * Makes the files and folders an extraction writes on Linux. MakePrivateFolder checks or makes a
 * folder that only its owner can reach, never entering it through a link. CreateExtractFileBelow
 * splits a slash-separated relative path into names and walks the folder part one openat at a time
 * from a copy of the caller's descriptor. The walk refuses ".." and links, then creates the last
 * name there. FdFile writes through that descriptor and reports errors from close.
 * UseUtf8TextOnThisThread switches the calling thread's character handling to C.UTF-8 until the
 * returned scope is destroyed.
 */
#include "platform/extract_output.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

class FdFile final : public ExtractFile {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Resumes after a short write and retries on EINTR: 10000 bytes taken 4096 at a time need three
  // calls.
  Status Write(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("write " + path_, errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return Ok();
  }

  Status Close() override {
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return PosixError("close " + path_, errno);
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

class Utf8Scope final : public ScopedUtf8Text {
 public:
  Utf8Scope(locale_t utf8, locale_t previous) : utf8_(utf8), previous_(previous) {}
  ~Utf8Scope() override {
    // The previous locale is put back before the UTF-8 one is freed, because a locale still in use
    // by a thread must not be freed.
    uselocale(previous_);
    freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t previous_;
};

// Returned when C.UTF-8 cannot be had; destroying it changes nothing.
class NoScope final : public ScopedUtf8Text {};

}  // namespace

Status MakePrivateFolder(const std::string& dir) {
  // An existing folder (EEXIST) is accepted here and then checked like a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PosixError("mkdir " + dir, errno);
  // O_NOFOLLOW: a link at `dir` itself fails here (ELOOP) instead of being entered.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return MakeError(dir + " is a symbolic link or not a folder: refused", err);
    }
    return PosixError("open " + dir, err);
  }
  struct stat st {};
  // The checks run in a lambda so that the single close below covers every outcome.
  Status checked = [&]() -> Status {
    if (::fstat(fd, &st) != 0) return PosixError("fstat " + dir, errno);
    if (st.st_uid != ::geteuid()) {
      return MakeError(dir + " belongs to user " + std::to_string(st.st_uid) + ": refused",
                       EPERM);
    }
    // Write bits for group or others make the call fail rather than being removed. A mode such as
    // 0755 passes and is then narrowed to 0700; 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return MakeError(dir + " is writable by group or others: refused", EPERM);
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
      return PosixError("fchmod " + dir, errno);
    }
    return Ok();
  }();
  ::close(fd);
  return checked;
}

Status RemoveFolderTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // removes links as entries, never their targets
  if (ec) return MakeError("remove " + dir + ": " + ec.message(), ec.value());
  return Ok();
}

namespace {

// Creates `name` in the folder `at` (or the working folder) for writing; `path` names it in
// errors.
Result<std::unique_ptr<ExtractFile>> CreateAt(int at, const std::string& name,
                                              const std::string& path, uint32_t perm) {
  // O_TRUNC empties an existing file. O_NOFOLLOW makes a link at the last name fail. A new file
  // gets only the bits within kExtractPermMask, further reduced by the umask.
  int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(perm & kExtractPermMask));
  if (fd < 0) return PosixError("open " + path, errno);
  auto file = std::make_unique<FdFile>(fd, path);
  // A file that was already there keeps its bits, but not the ones no extracted file may have.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PosixError("fstat " + path, errno);
  // Only a file holding a bit outside kExtractPermMask is changed, and it is narrowed to st_mode &
  // kExtractPermMask. A file just created already passes this check.
  if ((st.st_mode & 07777 & ~kExtractPermMask) != 0 &&
      ::fchmod(fd, st.st_mode & kExtractPermMask) != 0) {
    return PosixError("fchmod " + path, errno);
  }
  return std::unique_ptr<ExtractFile>(std::move(file));
}

// Splits on '/' and drops empty elements. For "a//b": "a", then an empty element at index 2 is
// skipped, then "b". The `<=` takes the element after the last slash. "" and "/" give no names.
std::vector<std::string> Names(const std::string& relative) {
  std::vector<std::string> names;
  size_t from = 0;
  while (from <= relative.size()) {
    size_t slash = relative.find('/', from);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > from) names.push_back(relative.substr(from, slash - from));
    from = slash + 1;
  }
  return names;
}

// Opens the folders of `names` one after the other below `folder` (making them with `make`),
// never through a link; the descriptor of the last, or of `folder` itself when there is none.
Result<UniqueFd> WalkBelow(intptr_t folder, const std::vector<std::string>& names, bool make) {
  // Works on a duplicate so the caller's descriptor is never closed. Each step's assignment closes
  // the folder before it.
  UniqueFd at(::fcntl(static_cast<int>(folder), F_DUPFD_CLOEXEC, 0));
  if (!at.valid()) return PosixError("dup", errno);
  for (const std::string& name : names) {
    // A link or non-folder among the names fails the openat (O_NOFOLLOW, O_DIRECTORY), so the walk
    // cannot leave `folder` that way either.
    if (name == "..") return MakeError("a path that leaves its folder: " + name, EINVAL);
    // An existing entry (EEXIST) is left to the openat below, which accepts only a real folder.
    if (make && ::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return PosixError("mkdir " + name, errno);
    }
    UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return PosixError("open " + name, errno);
    at = std::move(next);
  }
  return at;
}

}  // namespace

Result<std::unique_ptr<ExtractFile>> CreateExtractFile(const std::string& path, uint32_t perm) {
  // Resolved from the working folder, and only the last element is guarded against a link.
  return CreateAt(AT_FDCWD, path, path, perm);
}

Result<std::unique_ptr<ExtractFile>> CreateExtractFileBelow(intptr_t folder,
                                                            const std::string& relative,
                                                            uint32_t perm) {
  std::vector<std::string> names = Names(relative);
  // A path with no names, e.g. "" or "/", has nothing to create.
  if (names.empty()) return MakeError("no file name: " + relative, EINVAL);
  const std::string name = names.back();
  names.pop_back();
  // The walk makes nothing, so the folders must already exist, e.g. through MakeFoldersBelow.
  Result<UniqueFd> at = WalkBelow(folder, names, /*make=*/false);
  if (!at) return at.error();
  return CreateAt(at->get(), name, relative, perm);
}

Status MakeFoldersBelow(intptr_t folder, const std::string& relative) {
  // An empty `relative` walks nothing and succeeds.
  Result<UniqueFd> at = WalkBelow(folder, Names(relative), /*make=*/true);
  if (!at) return at.error();
  return Ok();
}

std::unique_ptr<ScopedUtf8Text> UseUtf8TextOnThisThread() {
  // Only LC_CTYPE changes, and only for this thread, through uselocale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return std::make_unique<NoScope>();
  locale_t previous = uselocale(utf8);
  return std::make_unique<Utf8Scope>(utf8, previous);
}

// A string literal, so the pointer stays valid for the whole program.
const char* LegacyZipNameCharset() { return "GB18030"; }

}  // namespace tally::platform
