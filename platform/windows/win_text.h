// What every Windows implementation shares: UTF-8 <-> UTF-16 at the API boundary, and the
// system's errors turned into ours in one place.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace tally::platform::win {

// Our texts are UTF-8; the W calls take UTF-16. Invalid input is replaced, never dropped.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The system's own message for `code`, without the trailing line break.
std::string ErrorText(DWORD code);

// "<context>: <system message>", carrying the system error code.
Error WinError(std::string_view context, DWORD code = ::GetLastError());

// The same, carrying the errno that names the failure where an interface promises one
// (EEXIST, ENOENT, EACCES, ...; EIO for the rest).
Error WinErrnoError(std::string_view context, DWORD code = ::GetLastError());

// Closes a handle on every way out. Both null and INVALID_HANDLE_VALUE mean "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tally::platform::win
