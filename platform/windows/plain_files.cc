#include "platform/plain_files.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#include "win_text.h"

namespace tally::platform {
namespace {

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

LogFile LogFile::StandardError() {
  return LogFile(reinterpret_cast<intptr_t>(::GetStdHandle(STD_ERROR_HANDLE)), false);
}

Result<LogFile> LogFile::Open(const std::string& path) {
  // Append-only access: the system puts every write at the end of the file, whoever else
  // appends. Others may read, append, rename and delete it meanwhile (a rotation).
  HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::WinErrnoError("cannot open " + path);
  return LogFile(reinterpret_cast<intptr_t>(h), true);
}

LogFile::LogFile(LogFile&& other) noexcept
    : handle_(other.handle_), owned_(std::exchange(other.owned_, false)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (owned_) ::CloseHandle(AsHandle(handle_));
    handle_ = other.handle_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

LogFile::~LogFile() {
  if (owned_) ::CloseHandle(AsHandle(handle_));
}

void LogFile::Write(std::string_view text) const {
  HANDLE h = AsHandle(handle_);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // a service has no standard error
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// A file opened for appending takes each write whole; a console or a pipe is written to in
// pieces of no guaranteed size, so only short lines go without taking turns.
size_t LogFile::WholeWriteLimit() { return 512; }

std::FILE* OpenForReading(const std::filesystem::path& path) {
  return ::_wfopen(path.c_str(), L"rb");
}

bool IsNumericIpAddress(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace tally::platform
