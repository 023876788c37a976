// The plain files the shared code of both programs writes and reads: the log's file, appended
// to line by line, and a file read whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tally::platform {

// A file opened for appending, or the process's standard error stream. Each Write is appended
// at the file's end, also when other processes append to it.
class LogFile {
 public:
  // Standard error: never closed.
  static LogFile StandardError();
  // Opens `path` for appending, creating it, never truncating. On Linux the file is the owner's
  // only (mode 0600, also set on a regular file that was there; a device keeps its mode).
  static Result<LogFile> Open(const std::string& path);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all of `text`, resuming after a partial write; gives up silently when nothing more
  // can be written (there is nowhere left to report it).
  void Write(std::string_view text) const;

  // The longest text that one Write appends in one piece whatever the file is (a pipe takes
  // only so much at once): longer texts need the writers to take turns.
  static size_t WholeWriteLimit();

 private:
  LogFile(intptr_t handle, bool owned) : handle_(handle), owned_(owned) {}
  intptr_t handle_;
  bool owned_;
};

// `path` opened for reading bytes (stdio), or null with errno set.
std::FILE* OpenForReading(const std::filesystem::path& path);

// Whether `text` is a numeric IPv4 or IPv6 address.
bool IsNumericIpAddress(const std::string& text);

}  // namespace tally::platform
