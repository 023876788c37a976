// The one service log. Every line is "YYYY/MM/DD HH:MM:SS file.cc:LINE: message" in local time,
// written whole by one write to a file opened for appending, so lines from many threads
// never mix and none waits for another's write. Until a file is opened, lines go to standard
// error.
//
//   TLOG("open register key {} failed! error:{}", key, err);   // fmt-style placeholders
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/result.h"
#include "platform/plain_files.h"

namespace tally {

class Log {
 public:
  static Log& Get();

  // Opens (creating, appending, never truncating) the log file, readable and writable by its
  // owner only (mode 0600, also set on a file that was there). Lines written before stay
  // where they went.
  Status OpenFile(const std::string& path);
  std::string path() const {
    ReaderLock lock(&mu_);
    return path_;
  }

  // Opens the log file's path again, for a rotation that has renamed the file away: lines
  // from then on go to a file at the path (created as OpenFile does), lines written before
  // stay in the renamed file. No line is lost or split: a line is written whole to the old
  // file or to the new one. When the path cannot be opened, lines keep going where they went
  // and the error says why. With no file opened yet, nothing to do.
  Status Reopen();

  // Writes one line; a line feed is added when the message lacks one. Control characters
  // inside the message (line feeds and carriage returns included) are written as escapes
  // (\n, \r, \t, \xNN), so one call is always one line. `file` may be a full path: only its
  // base name is written.
  void Write(std::string_view file, int line, std::string_view message);

  // From now on every line goes to `sink` (with the base name of its source file, its line and
  // its message) instead of being written here: the process that unpacks an archive hands its
  // lines to the service, which writes them. Set once, before any other thread writes.
  using Sink = void (*)(std::string_view file, int line, std::string_view message);
  void ForwardTo(Sink sink) { sink_.store(sink); }

  // The local date and time prefix "2024/03/05 14:07:09 " (with the trailing space).
  static std::string DatePrefix();

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

 private:
  Log() = default;
  // Lines are written under the shared side; opening a file (which closes the one before)
  // takes it alone, as does a line too long to be written in one piece to a pipe.
  mutable SharedMutex mu_;
  platform::LogFile file_ GUARDED_BY(mu_) = platform::LogFile::StandardError();  // until a file is opened
  std::string path_ GUARDED_BY(mu_);
  std::atomic<Sink> sink_{nullptr};
};

}  // namespace tally

#define TLOG(...) ::tally::Log::Get().Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
