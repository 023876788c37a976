/*
 * Answers the platform's path and time questions on Linux from /proc, the environment and statx.
 * Each function stands alone and shares no state with the others. A failed system call becomes an
 * error carrying the errno text and code through PosixError; a failed filesystem call carries the
 * error_code's message and value.
 */
#include "platform/system_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// tm_gmtoff is the offset in force at t itself, so a file made under summer time keeps its summer
// offset; the zero-initialised tm gives 0 if localtime_r fails.
int32_t LocalOffsetSeconds(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return MakeError("readlink /proc/self/exe: " + ec.message(), ec.value());
  return path;
}

Result<std::string> CommandName() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open /proc/self/cmdline", errno);
  std::string first;
  char buf[512];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return PosixError("read /proc/self/cmdline", err);
    }
    if (n == 0) break;
    // The kernel separates the words with NUL: for "tally\0--run\0" one read gets n=11, strnlen
    // gives 5, and the loop stops with "tally"; a first word longer than the buffer is gathered
    // over several reads.
    size_t len = ::strnlen(buf, static_cast<size_t>(n));
    first.append(buf, len);
    if (len < static_cast<size_t>(n)) break;  // the first word ends at its NUL
  }
  ::close(fd);
  if (first.empty()) return MakeError("the process has no command line");
  return first;
}

Result<std::filesystem::path> TempDir() {
  const char* dir = nullptr;
  // The first non-empty variable in this order wins; canonical resolves links and fails when the
  // folder does not exist.
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      dir = v;
      break;
    }
  }
  if (dir == nullptr) dir = "/tmp";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(dir, ec);
  if (ec) return MakeError(std::string("resolve ") + dir + ": " + ec.message(), ec.value());
  return resolved;
}

Result<Timestamp> FileCreateTime(const std::filesystem::path& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &st) != 0) {
    return PosixError("statx " + path.string(), errno);
  }
  // Not every file system records a birth time; the change time is the nearest it keeps.
  const struct statx_timestamp& ts = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  Timestamp t;
  t.unix_nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  t.utc_offset_seconds = LocalOffsetSeconds(static_cast<time_t>(ts.tv_sec));
  return t;
}

Result<std::string> HostsFilePath() { return std::string("/etc/hosts"); }

}  // namespace tally::platform
