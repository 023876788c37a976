#include "platform/user_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/system_paths.h"
#include "testing/child_role.h"
#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// Started in the user's session by UserSessionTest: leaves a mark in its working folder.
int LeaveMark(const std::vector<std::string>&) {
  win::Handle f(::CreateFileW(L"started-in-session", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                              nullptr));
  return f.valid() ? 0 : 1;
}
testing::RegisterChildRole leave_mark("leave-mark", LeaveMark);

TEST(UserSessionTest, StartsTheProgramInTheActiveSession) {
  auto locator = NewLogindSessionLocator();
  Result<fs::path> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  fs::path dir = fs::temp_directory_path() / ("session_" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const std::string app = win::Utf8(exe->wstring());
  Status s = StartProcessAsCurrentUser(
      *locator, app, win::Utf8(testing::ChildCommandLine("leave-mark", {})),
      win::Utf8(dir.wstring()));
  if (!s) {
    // The failures that mean "no logged-on user session with a token for us", by the texts the
    // launcher's callers see.
    const std::string& m = s.error().message;
    ASSERT_TRUE(m.rfind("get current user session token:", 0) == 0 ||
                m.find("WTSQueryUserToken") != std::string::npos)
        << m;
    fs::remove_all(dir);
    GTEST_SKIP() << "no interactive user session whose token this process may take "
                    "(needs the local system account and a logged-on user): " << m;
  }
  bool marked = false;
  for (int i = 0; i < 300 && !marked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    marked = fs::exists(dir / "started-in-session");
  }
  EXPECT_TRUE(marked);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tally::platform
