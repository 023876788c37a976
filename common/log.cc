#include "common/log.h"

#include <fmt/chrono.h>

#include <ctime>
#include <string>
#include <utility>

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

}  // namespace

Log& Log::Get() {
  static Log* log = new Log();  // never destroyed: tasks may log while the process exits
  return *log;
}

Status Log::OpenFile(const std::string& path) {
  Result<platform::LogFile> opened = platform::LogFile::Open(path);
  if (!opened) return opened.error();
  WriterLock lock(&mu_);
  file_ = std::move(*opened);
  path_ = path;
  return Ok();
}

Status Log::Reopen() {
  std::string path = this->path();
  if (path.empty()) return Ok();
  // Opened before the lock is taken: lines go on meanwhile, to the renamed file.
  Result<platform::LogFile> opened = platform::LogFile::Open(path);
  if (!opened) return opened.error();
  WriterLock lock(&mu_);
  if (path_ != path) return Ok();  // another file was opened meanwhile: it stands
  file_ = std::move(*opened);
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

  if (text.size() <= platform::LogFile::WholeWriteLimit()) {
    ReaderLock lock(&mu_);
    file_.Write(text);
  } else {
    WriterLock lock(&mu_);
    file_.Write(text);
  }
}

}  // namespace tally
