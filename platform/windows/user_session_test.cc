#include "platform/user_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/system_paths.h"
#include "session_launch.h"
#include "testing/child_role.h"
#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// A variable of the caller that a program started for the user must not see.
constexpr wchar_t kCallerOnly[] = L"TALLY_SERVICE_SECRET";

// Started in the user's session by UserSessionTest: leaves a mark in its working folder with
// the arguments it was given and whether it sees the caller's variable.
int LeaveMark(const std::vector<std::string>& args) {
  std::ofstream mark("started-in-session.part", std::ios::binary);
  for (const std::string& a : args) mark << "arg=" << a << "\n";
  mark << "caller variable=" << (::GetEnvironmentVariableW(kCallerOnly, nullptr, 0) != 0) << "\n";
  mark.close();
  return mark && ::MoveFileW(L"started-in-session.part", L"started-in-session") ? 0 : 1;
}
testing::RegisterChildRole leave_mark("leave-mark", LeaveMark);

TEST(ProcessCommandTest, WhatIsLeftOutStaysNull) {
  struct Case {
    std::string app, command_line, working_dir;
    std::optional<std::wstring> application, command, dir;
  };
  const Case cases[] = {
      {"C:\\a b\\p.exe", "\"C:\\a b\\p.exe\" -x", "C:\\w", L"C:\\a b\\p.exe",
       L"\"C:\\a b\\p.exe\" -x", L"C:\\w"},
      // The program by its path alone, in the caller's folder.
      {"C:\\p.exe", "", "", L"C:\\p.exe", std::nullopt, std::nullopt},
      // The command line's first word is the program: an empty name would name no file.
      {"", "p.exe -y", "", std::nullopt, L"p.exe -y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + " | " + c.command_line);
    Result<win::ProcessCommand> got = win::MakeProcessCommand(c.app, c.command_line, c.working_dir);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->application, c.application);
    EXPECT_EQ(got->command_line, c.command);
    EXPECT_EQ(got->working_dir, c.dir);
  }
  Result<win::ProcessCommand> none = win::MakeProcessCommand("", "", "C:\\w");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "create process as user: no program to start");
}

// The block for this process's own user: needs a token, not a session.
TEST(UserEnvironmentTest, TheUsersOwnVariablesAndNoneOfTheCallers) {
  ASSERT_TRUE(::SetEnvironmentVariableW(kCallerOnly, L"1"));
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(),
                                 TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &raw));
  win::Handle token(raw);
  Result<std::wstring> block = win::UserEnvironmentBlock(token.get());
  ::SetEnvironmentVariableW(kCallerOnly, nullptr);
  ASSERT_TRUE(block.has_value()) << block.error().message;

  // "NAME=value" strings up to the empty one that ends the block, which is its last character.
  std::map<std::wstring, std::wstring> vars;
  size_t pos = 0;
  while (pos < block->size() && (*block)[pos] != L'\0') {
    size_t nul = block->find(L'\0', pos);
    ASSERT_NE(nul, std::wstring::npos) << "a string of the block is not ended";
    std::wstring entry = block->substr(pos, nul - pos);
    size_t eq = entry.find(L'=', 1);  // names like "=C:" start with one
    ASSERT_NE(eq, std::wstring::npos) << win::Utf8(entry);
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    pos = nul + 1;
  }
  EXPECT_EQ(pos + 1, block->size()) << "the block does not end with an empty string";
  EXPECT_EQ(vars.count(kCallerOnly), 0u);
  // The user's profile folder, as this process of the same user has it.
  wchar_t profile[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  EXPECT_EQ(win::Utf8(vars[L"USERPROFILE"]), win::Utf8(std::wstring(profile, n)));
}

TEST(UserEnvironmentTest, ExtraVariablesAreAddedOrReplaceTheirNamesake) {
  using namespace std::string_literals;
  const std::wstring block = L"=C:=C:\\x\0Path=C:\\bin\0TOKEN=old\0\0"s;
  EXPECT_EQ(win::WithVariables(block, {}), block);
  EXPECT_EQ(win::WithVariables(block, {"token=新", "VELMORA_TOKEN=abc"}),
            L"=C:=C:\\x\0Path=C:\\bin\0token=新\0VELMORA_TOKEN=abc\0\0"s);
  EXPECT_EQ(win::WithVariables(L"\0"s, {"A=1"}), L"A=1\0\0"s);
}

// The whole start, through the session's token. Only the token of the logged-on user can be
// refused here: WTSQueryUserToken needs the local system account.
TEST(UserSessionTest, StartsTheProgramInTheActiveSession) {
  auto locator = NewLogindSessionLocator();
  Result<fs::path> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  const std::string app = win::Utf8(exe->wstring());
  struct Case {
    std::string app;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {app, {"one", "two words", "a \"quoted\" one"}},
      {"", {"named by the first word"}},  // no program: the command line's first word runs
  };
  ASSERT_TRUE(::SetEnvironmentVariableW(kCallerOnly, L"1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app.empty() ? "without a program" : "with a program");
    fs::path dir =
        fs::temp_directory_path() / ("session_" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    Status s = StartProcessAsCurrentUser(*locator, c.app,
                                         win::Utf8(testing::ChildCommandLine("leave-mark", c.args)),
                                         win::Utf8(dir.wstring()));
    if (!s && s.error().code == ERROR_PRIVILEGE_NOT_HELD &&
        s.error().message.rfind("get duplicate user token for current user session: call "
                                "native WTSQueryUserToken: ",
                                0) == 0) {
      ::SetEnvironmentVariableW(kCallerOnly, nullptr);
      fs::remove_all(dir);
      GTEST_SKIP() << "WTSQueryUserToken needs the local system account: " << s.error().message;
    }
    ASSERT_TRUE(s) << s.error().message;
    bool marked = false;
    for (int i = 0; i < 300 && !marked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      marked = fs::exists(dir / "started-in-session");
    }
    ASSERT_TRUE(marked);
    std::ifstream in(dir / "started-in-session", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::string want;
    for (const std::string& a : c.args) want += "arg=" + a + "\n";
    EXPECT_EQ(text.str(), want + "caller variable=0\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ::SetEnvironmentVariableW(kCallerOnly, nullptr);
}

}  // namespace
}  // namespace tally::platform
