// The main of the Windows test programs: the tests, or one child role when asked for.
#include <gtest/gtest.h>

#include <map>

#include "../win_text.h"
#include "child_role.h"
// After windows.h, which it builds on.
#include <shellapi.h>

namespace tally::platform::testing {
namespace {

std::map<std::string, ChildRole>& Roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

}  // namespace

RegisterChildRole::RegisterChildRole(const char* name, ChildRole role) { Roles()[name] = role; }

std::wstring ChildCommandLine(const std::string& role, const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = Quote(std::wstring(self, n)) + L" --child " + Quote(win::Wide(role));
  for (const std::string& a : args) cmd += L" " + Quote(win::Wide(a));
  return cmd;
}

}  // namespace tally::platform::testing

int main(int argc, char** argv) {
  // The arguments as UTF-16, so names outside the code page arrive whole.
  int wargc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
  if (wargv != nullptr && wargc >= 3 && std::wstring(wargv[1]) == L"--child") {
    namespace t = tally::platform::testing;
    std::string role = tally::platform::win::Utf8(wargv[2]);
    std::vector<std::string> args;
    for (int i = 3; i < wargc; ++i) args.push_back(tally::platform::win::Utf8(wargv[i]));
    ::LocalFree(wargv);
    auto it = t::Roles().find(role);
    if (it == t::Roles().end()) {
      std::fprintf(stderr, "no child role %s\n", role.c_str());
      return 2;
    }
    return it->second(args);
  }
  if (wargv != nullptr) ::LocalFree(wargv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
