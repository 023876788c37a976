/*
 * Captures a file's device, inode, size, and modification and change times in nanoseconds, and
 * judges whether its last modification is at least a margin old.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

#include <ctime>

namespace tally::platform {
namespace {

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), Nanoseconds(st.st_mtim),
                   Nanoseconds(st.st_ctim)};
}

bool IsSettled(const FileStamp& stamp, std::chrono::milliseconds margin) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Modified 300 ms ago with a 500 ms margin gives false, and so does a modification time in the
  // future.
  return Nanoseconds(now) - stamp.modified_ns >= std::chrono::nanoseconds(margin).count();
}

}  // namespace tally::platform
