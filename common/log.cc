#include "common/log.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace tally {

namespace {

// `text` with every control character written as an escape (\n, \r, \t, \xNN), so that
// nothing a message carries (a file name, a peer's input) can start a line of its own.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append(fmt::format("\\x{:02x}", byte));
    }
  }
}

// The whole of `text`, resuming after a partial write or a signal.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Log& Log::Get() {
  static Log* log = new Log();  // never destroyed: tasks may log while the process exits
  return *log;
}

namespace {

// Opens `path` for appending lines. Owner only: the service runs as root and its lines name
// users, companies and files. A log left by an older version with wider permissions is
// narrowed as well.
Result<int> OpenForLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("cannot open " + path + ": " + std::strerror(errno), errno);
  // Only a log file of our own is narrowed: a log sent to a device (/dev/null, a terminal)
  // must keep the mode every other user relies on.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
  return fd;
}

}  // namespace

Status Log::OpenFile(const std::string& path) {
  Result<int> opened = OpenForLines(path);
  if (!opened) return opened.error();
  const int fd = *opened;
  WriterLock lock(&mu_);
  if (fd_ != 2) ::close(fd_);
  fd_ = fd;
  path_ = path;
  return Ok();
}

Status Log::Reopen() {
  std::string path = this->path();
  if (path.empty()) return Ok();
  // Opened before the lock is taken: lines go on meanwhile, to the renamed file.
  Result<int> opened = OpenForLines(path);
  if (!opened) return opened.error();
  WriterLock lock(&mu_);
  if (path_ != path) {  // another file was opened meanwhile: it stands
    ::close(*opened);
    return Ok();
  }
  ::close(fd_);
  fd_ = *opened;
  return Ok();
}

std::string Log::DatePrefix() {
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(std::time(nullptr)));
}

void Log::Write(std::string_view file, int line, std::string_view message) {
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // A message's own final line feed is the line's end, not part of its text.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (Sink sink = sink_.load(); sink != nullptr) {
    sink(file, line, message);
    return;
  }
  std::string text = DatePrefix();
  AppendEscaped(text, file);
  text.append(fmt::format(":{}: ", line));
  AppendEscaped(text, message);
  text.push_back('\n');

  // A regular file opened for appending takes each write whole; a pipe only up to PIPE_BUF.
  if (text.size() <= PIPE_BUF) {
    ReaderLock lock(&mu_);
    WriteAll(fd_, text);
  } else {
    WriterLock lock(&mu_);
    WriteAll(fd_, text);
  }
}

}  // namespace tally
