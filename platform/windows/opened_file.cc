// A file opened once for reading on Windows: the reparse point itself is opened (a link is
// refused, never followed), and only a plain disk file is accepted. Other processes may still
// read, write, rename and delete it, as on Linux; the service moves the file to its backup
// folder while this object lives.
#include "platform/opened_file.h"

#include <algorithm>
#include <utility>

#include "win_text.h"

namespace tally::platform {

Result<OpenedFile> OpenedFile::OpenRegular(const std::string& path) {
  HANDLE h = ::CreateFileW(win::Wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::WinErrnoError("open " + path);
  win::Handle file(h);
  if (::GetFileType(h) != FILE_TYPE_DISK) return MakeError(path + " is not a regular file", EINVAL);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return win::WinErrnoError("inspect " + path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return MakeError(path + " is a symbolic link", ELOOP);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return MakeError(path + " is not a regular file", EINVAL);
  }
  // The file's own full name as the system resolves it from the handle. Unlike Linux's
  // /proc/self/fd there is no name bound to the handle itself, so readers must read before the
  // entry is moved.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                          FILE_NAME_NORMALIZED);
    if (n == 0) return win::WinErrnoError("resolve " + path);
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);
  }
  const int64_t size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  return OpenedFile(reinterpret_cast<intptr_t>(file.release()), win::Utf8(name), size);
}

Result<size_t> OpenedFile::ReadAt(int64_t offset, void* buffer, size_t size) const {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const uint64_t from = static_cast<uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), static_cast<char*>(buffer) + done, want,
                    &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return win::WinErrnoError("read");
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<OpenedFile> OpenedFile::Adopt(intptr_t /*handle*/) {
  return MakeError("a handle is never handed over on Windows", ENOSYS);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      read_path_(std::move(other.read_path_)),
      size_(other.size_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
    read_path_ = std::move(other.read_path_);
    size_ = other.size_;
  }
  return *this;
}

OpenedFile::~OpenedFile() { Release(); }

void OpenedFile::Release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace tally::platform
