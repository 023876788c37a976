// What identifies one version of a file without reading it: which file it is, its size and
// its change times. Two equal stamps taken at different moments mean the file was not
// replaced or written in between, provided its last change was not too recent (a write in the
// same clock tick as the first stamp keeps the time; see IsSettled).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tally::platform {

struct FileStamp {
  uint64_t device = 0;
  uint64_t file = 0;  // the file's number on its device
  int64_t size = 0;
  int64_t modified_ns = 0;  // content changed
  int64_t changed_ns = 0;   // content or attributes changed (or the file was replaced)

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); nothing when it cannot be examined.
std::optional<FileStamp> StampOf(const std::string& path);

// True when the content's last change lies at least `margin` in the past, so a later write
// cannot leave the same modification time behind.
bool IsSettled(const FileStamp& stamp, std::chrono::milliseconds margin);

}  // namespace tally::platform
