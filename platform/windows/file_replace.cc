// Replacing a file's content: a new file beside it, flushed, then renamed over it with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
#include "platform/file_replace.h"

#include <random>

#include "win_text.h"

namespace tally::platform {

Status ReplaceFileContent(const std::string& path, std::string_view content,
                          std::filesystem::perms /*new_file_perms*/, bool* written_in_place) {
  // A rename replaces any file here; nothing is written in place.
  if (written_in_place != nullptr) *written_in_place = false;
  const std::wstring target = win::Wide(path);
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return MakeError(path + " is not a regular file: refused", EISDIR);
  }
  // Windows files carry no mode bits; the new file inherits the folder's access rules.
  std::random_device rd;
  const std::wstring temp = target + L"." + std::to_wstring(rd()) + L".tmp";
  win::Handle f(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return win::WinErrnoError("create temporary file for " + path);
  auto fail = [&](std::string_view step) {
    Error e = win::WinErrnoError(std::string(step) + " " + path);
    f.reset();
    ::DeleteFileW(temp.c_str());
    return e;
  };
  size_t done = 0;
  while (done < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
    DWORD wrote = 0;
    if (!::WriteFile(f.get(), content.data() + done, chunk, &wrote, nullptr)) return fail("write");
    done += wrote;
  }
  if (!::FlushFileBuffers(f.get())) return fail("flush");
  f.reset();
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("replace");
  }
  return Ok();
}

}  // namespace tally::platform
