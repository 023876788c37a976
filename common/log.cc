#include "common/log.h"

#include <fmt/chrono.h>

#include <cstdlib>
#include <ctime>

namespace tally {

Log& Log::Get() {
  static Log* log = new Log();  // never destroyed: tasks may log while the process exits
  return *log;
}

Status Log::OpenFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return MakeError("cannot open " + path);
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  path_ = path;
  return Ok();
}

std::string Log::DatePrefix() {
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(std::time(nullptr)));
}

void Log::Write(std::string_view file, int line, std::string_view message) {
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string text = DatePrefix();
  text.append(file);
  text.append(fmt::format(":{}: ", line));
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');

  std::lock_guard<std::mutex> lock(mu_);
  std::FILE* out = file_ != nullptr ? file_ : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void Log::Fatal(std::string_view file, int line, std::string_view message) {
  Write(file, line, message);
  // Other tasks may still be running: end at once with status 1 rather than run the static
  // destructors under their feet (which could end the process some other way).
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tally
