// Moving without replacing: MoveFileExW without MOVEFILE_REPLACE_EXISTING. Within a volume it is
// one rename; across volumes the system copies (never over an existing file), flushes and only
// then deletes the source.
#include "platform/file_move.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "win_text.h"

namespace tally::platform {

Status MoveFileNoReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(),
                     MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    return win::WinErrnoError("move " + from + " to " + to);
  }
  return Ok();
}

// The folders are made by the system one level at a time; the owner is whoever the new
// folder's inherited security makes it (Windows gives folders no owner of the parent's kind).
Status MakeFolders(const std::string& dir) {
  const std::filesystem::path path(win::Wide(dir));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (std::filesystem::is_directory(path)) return Ok();
  return MakeError("make folder " + dir + ": " + (ec ? ec.message() : "not a folder"),
                   ec ? ec.value() : ENOTDIR);
}

Result<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string base = parent;
  if (base.empty() || (base.back() != '\\' && base.back() != '/')) base += '\\';
  base += prefix;
  // CreateDirectoryW fails on an existing name, so the folder it makes is always new.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base;
    for (int i = 0; i < 8; ++i) path += kChars[rd() % (sizeof kChars - 1)];
    if (::CreateDirectoryW(win::Wide(path).c_str(), nullptr)) return path;
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return win::WinErrnoError("make folder " + path, err);
  }
  return MakeError("make folder in " + parent + ": no free name", EEXIST);
}

}  // namespace tally::platform
