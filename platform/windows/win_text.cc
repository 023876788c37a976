/*
 * Converts text between the UTF-8 the program keeps and the UTF-16 the wide Windows calls take,
 * and turns system error codes into Error values whose message joins a context with the system's
 * own text. Wide and Utf8 each size their output with a first call and fill it with a second.
 * WinError carries the system code, WinErrnoError a mapped errno.
 */
#include "win_text.h"

#include <cerrno>

namespace tally::platform::win {

std::wstring Wide(std::string_view utf8) {
  // Empty input is answered here, before the size query, since an empty string is the result
  // anyway.
  if (utf8.empty()) return {};
  // An explicit length means no terminator is needed or counted. Flags 0 means invalid bytes
  // become replacement characters instead of failing the call.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through buf, hence
  // the cast of &buf; LocalFree releases it below.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  // A code without system text, say c, gives "error c".
  if (text.empty()) return "error " + std::to_string(code);
  return Utf8(text);
}

Error WinError(std::string_view context, DWORD code) {
  return MakeError(std::string(context) + ": " + ErrorText(code), static_cast<int>(code));
}

Error WinErrnoError(std::string_view context, DWORD code) {
  // EIO is kept for any code not listed; ERROR_SHARING_VIOLATION, for example, gives EACCES.
  int err = EIO;
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      err = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      err = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      err = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      err = ENOSPC;
      break;
    case ERROR_DIRECTORY:
      err = ENOTDIR;
      break;
    case ERROR_NOT_SAME_DEVICE:
      err = EXDEV;
      break;
  }
  return MakeError(std::string(context) + ": " + ErrorText(code), err);
}

}  // namespace tally::platform::win
