// Extraction output on Windows: files created without following a link at their place, private
// folders that are real folders, and trees removed without following links.
#include "platform/extract_output.h"

#include <cerrno>
#include <filesystem>

#include "win_text.h"

namespace tally::platform {
namespace {

using win::Wide;
using win::WinErrnoError;

class WindowsExtractFile : public ExtractFile {
 public:
  WindowsExtractFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}

  Status Write(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
      DWORD wrote = 0;
      if (!::WriteFile(h_.get(), p, chunk, &wrote, nullptr)) return WinErrnoError("write " + path_);
      p += wrote;
      size -= wrote;
    }
    return Ok();
  }

  Status Close() override {
    if (h_.valid() && !::CloseHandle(h_.release())) return WinErrnoError("close " + path_);
    return Ok();
  }

 private:
  win::Handle h_;
  std::string path_;
};

bool IsLinkOrNotFolder(DWORD attrs) {
  return attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
         (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

Result<std::unique_ptr<ExtractFile>> CreateExtractFile(const std::string& path, uint32_t /*perm*/) {
  // Opening the reparse point itself, never its target; a link there is refused below.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinErrnoError("create " + path);
  win::Handle file(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return WinErrnoError("inspect " + path);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return MakeError(path + " is a link or a folder: refused", ELOOP);
  }
  // Truncate only now that it is known to be a plain file.
  if (!::SetEndOfFile(h)) return WinErrnoError("truncate " + path);
  // Windows files carry no mode bits: the folder's access rules apply.
  return std::unique_ptr<ExtractFile>(new WindowsExtractFile(file.release(), path));
}

Status MakePrivateFolder(const std::string& dir) {
  const std::wstring wdir = Wide(dir);
  // A new folder inherits the access rules of its parent, which the installation keeps to the
  // service's account and the administrators.
  if (!::CreateDirectoryW(wdir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return WinErrnoError("make folder " + dir);
  }
  if (IsLinkOrNotFolder(::GetFileAttributesW(wdir.c_str()))) {
    return MakeError(dir + " is a link or not a folder: refused", ENOTDIR);
  }
  return Ok();
}

Status RemoveFolderTree(const std::string& dir) {
  std::error_code ec;
  // remove_all removes links (and junctions) themselves, never what they point to.
  std::filesystem::remove_all(std::filesystem::path(Wide(dir)), ec);
  if (ec) return MakeError("remove " + dir + ": " + ec.message(), ec.value());
  return Ok();
}

namespace {
// Names reach us through the wide-character calls as UTF-16 and are converted to UTF-8 at that
// boundary, so the thread's code page plays no part; nothing needs switching.
class NoTextSwitch : public ScopedUtf8Text {};
}  // namespace

std::unique_ptr<ScopedUtf8Text> UseUtf8TextOnThisThread() { return std::make_unique<NoTextSwitch>(); }

// The service unpacks archives in its own process on Windows, by path.
Result<std::unique_ptr<ExtractFile>> CreateExtractFileBelow(intptr_t /*folder*/,
                                                            const std::string& /*relative*/,
                                                            uint32_t /*perm*/) {
  return MakeError("files are created by path on Windows", ENOSYS);
}

Status MakeFoldersBelow(intptr_t /*folder*/, const std::string& /*relative*/) {
  return MakeError("folders are made by path on Windows", ENOSYS);
}

const char* LegacyZipNameCharset() { return ::IsValidCodePage(54936) ? "CP54936" : "CP936"; }

}  // namespace tally::platform
