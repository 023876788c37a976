/*
 * Finds paths the program needs on Windows: its own executable, the first word of its command
 * line, the temp folder and the hosts file, plus a file's creation time. Environment variables are
 * read through the UTF-16 functions, and text results are returned as UTF-8. ExecutablePath and
 * TempDir both pass their path through FinalPath. That resolves links and junctions, and it fails
 * when the path does not exist.
 */
#include "platform/system_paths.h"

#include <chrono>
#include <vector>

#include "win_text.h"
// After windows.h, which it builds on.
#include <shellapi.h>

namespace tally::platform {
namespace {

using win::Utf8;
using win::Wide;
using win::WinError;

// A variable of the process environment, read as UTF-16 so no code page is involved.
std::wstring EnvVar(const wchar_t* name) {
  // Called with no buffer, it returns the size needed including the NUL. It returns 0 for an unset
  // variable and for an empty one, so both give empty text.
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  // On success the second call returns the length without the NUL, so the resize drops it.
  value.resize(n);
  return value;
}

// The path after every link and junction on the way is resolved, without the "\\?\" prefix
// the system adds.
Result<std::wstring> FinalPath(const std::wstring& path) {
  // Zero access rights and FILE_FLAG_BACKUP_SEMANTICS let directories be opened too; the handle is
  // only used to ask for the final path.
  win::Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return WinError("resolve " + Utf8(path));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                          FILE_NAME_NORMALIZED);
    // A too-small buffer makes the call return the size needed including the NUL. Success returns
    // the length without it, so n < out.size() means the path is complete; otherwise the loop
    // retries with n characters.
    if (n == 0) return WinError("resolve " + Utf8(path));
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);
  }
  // "\\?\UNC\server\share" becomes "\\server\share": substr(8) drops the prefix and the two
  // leading backslashes are put back.
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

}  // namespace

Result<std::filesystem::path> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return WinError("GetModuleFileNameW");
    // On truncation, GetModuleFileNameW returns the full buffer size, so n == path.size() means
    // the buffer must grow.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: try a larger buffer
  }
  auto resolved = FinalPath(path);
  if (!resolved) return resolved.error();
  return std::filesystem::path(*resolved);
}

Result<std::string> CommandName() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return WinError("CommandLineToArgvW");
  // argv[0] is the program as the process was started, which need not be a full path.
  std::string first = argc > 0 ? Utf8(argv[0]) : std::string();
  ::LocalFree(argv);
  if (first.empty()) return MakeError("the process has no command line");
  return first;
}

Result<std::filesystem::path> TempDir() {
  std::wstring dir;
  for (const wchar_t* name : {L"TEMP", L"TMP"}) {
    dir = EnvVar(name);
    if (!dir.empty()) break;
  }
  if (dir.empty()) {
    // The system's own choice: USERPROFILE, else the Windows folder.
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0) return WinError("GetTempPathW");
    // GetTempPathW's answer is then resolved like the variables' values, so it must name an
    // existing folder.
    dir.assign(buf, n);
  }
  auto resolved = FinalPath(dir);
  if (!resolved) return resolved.error();
  return std::filesystem::path(*resolved);
}

Result<Timestamp> FileCreateTime(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data)) {
    return WinError("GetFileAttributesExW " + Utf8(path.wstring()));
  }
  // FILETIME counts 100-nanosecond steps since 1601-01-01 UTC.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // The creation time's two 32-bit halves are joined into one 100-ns count. A count equal to
  // kEpochDelta gives the Unix epoch, and each step above it adds 100 ns.
  int64_t ticks = (static_cast<int64_t>(data.ftCreationTime.dwHighDateTime) << 32) |
                  data.ftCreationTime.dwLowDateTime;
  std::chrono::system_clock::time_point tp{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks - kEpochDelta) * 100))};
  return Timestamp::FromSystem(tp);
}

Result<std::string> HostsFilePath() {
  std::wstring windir = EnvVar(L"windir");
  if (windir.empty()) return MakeError("the environment variable windir is not set");
  while (!windir.empty() && (windir.back() == L'\\' || windir.back() == L'/')) windir.pop_back();
  return Utf8(windir) + "\\system32\\drivers\\etc\\hosts";
}

}  // namespace tally::platform
