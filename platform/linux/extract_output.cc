#include "platform/extract_output.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    uselocale(previous_);
    freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t previous_;
};

class NoScope final : public ScopedUtf8Text {};

}  // namespace

Result<std::unique_ptr<ExtractFile>> CreateExtractFile(const std::string& path, uint32_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(perm & kExtractPermMask));
  if (fd < 0) return PosixError("open " + path, errno);
  auto file = std::make_unique<FdFile>(fd, path);
  // A file that was already there keeps its bits, but not the ones no extracted file may have.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PosixError("fstat " + path, errno);
  if ((st.st_mode & 07777 & ~kExtractPermMask) != 0 &&
      ::fchmod(fd, st.st_mode & kExtractPermMask) != 0) {
    return PosixError("fchmod " + path, errno);
  }
  return std::unique_ptr<ExtractFile>(std::move(file));
}

std::unique_ptr<ScopedUtf8Text> UseUtf8TextOnThisThread() {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return std::make_unique<NoScope>();
  locale_t previous = uselocale(utf8);
  return std::make_unique<Utf8Scope>(utf8, previous);
}

}  // namespace tally::platform
