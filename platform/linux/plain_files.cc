#include "platform/plain_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tally::platform {

LogFile LogFile::StandardError() { return LogFile(STDERR_FILENO, false); }

Result<LogFile> LogFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("cannot open " + path + ": " + std::strerror(errno), errno);
  // Only a file of our own is narrowed: a log sent to a device (/dev/null, a terminal) must
  // keep the mode every other user relies on.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
  return LogFile(fd, true);
}

LogFile::LogFile(LogFile&& other) noexcept
    : handle_(other.handle_), owned_(std::exchange(other.owned_, false)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (owned_) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

LogFile::~LogFile() {
  if (owned_) ::close(static_cast<int>(handle_));
}

void LogFile::Write(std::string_view text) const {
  while (!text.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A regular file opened for appending takes each write whole; a pipe only up to PIPE_BUF.
size_t LogFile::WholeWriteLimit() { return PIPE_BUF; }

std::FILE* OpenForReading(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "rb");
}

bool IsNumericIpAddress(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace tally::platform
