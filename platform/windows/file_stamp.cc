/*
 * Reads a file's identity, size and times on Windows and tells whether its last write is old
 * enough. StampOf opens the path only to read attributes, and shares read, write and delete access
 * while it does. It combines two handle queries into a FileStamp. IsSettled compares the precise
 * current system time with that stamp's modification time.
 */
#include "platform/file_stamp.h"

#include "win_text.h"

namespace tally::platform {
namespace {

// FILETIME-style counts (100 ns since 1601) as Unix nanoseconds.
int64_t UnixNanos(int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well as a file.
  win::Handle h(::CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Any failure to open or to query gives no stamp instead of an error.
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      !::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  // The volume's serial number and the file's index name the file as device and inode do.
  return FileStamp{info.dwVolumeSerialNumber,
                   (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                   static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
                   UnixNanos(basic.LastWriteTime.QuadPart), UnixNanos(basic.ChangeTime.QuadPart)};
}

bool IsSettled(const FileStamp& stamp, std::chrono::milliseconds margin) {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const int64_t ticks = (int64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  // Example: a write 3 s ago checked with a 2 s margin gives 3e9 >= 2e9, so it is settled; a
  // modification time in the future gives a negative difference and is not settled.
  return UnixNanos(ticks) - stamp.modified_ns >= std::chrono::nanoseconds(margin).count();
}

}  // namespace tally::platform
