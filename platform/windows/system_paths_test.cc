/*
 * Tests the Windows path helpers against the running process and its real environment. ScopedEnv
 * sets or removes a variable for one scope. When the scope ends, it restores the earlier value, or
 * removes the variable if it had none, so each case sees only the variables it sets.
 */
#include "platform/system_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable on the way out.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[32768];
    // An empty variable also reads as n == 0, so on the way out it is removed rather than restored
    // as empty.
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    had_ = n > 0;
    if (had_) old_.assign(buf, n);
    ::SetEnvironmentVariableW(name, value);
  }
  // A null value makes SetEnvironmentVariableW delete the variable.
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

TEST(HostsFilePathTest, FollowsWindir) {
  const std::pair<const wchar_t*, std::string> cases[] = {
      {L"C:\\Windows", "C:\\Windows\\system32\\drivers\\etc\\hosts"},
      {L"D:\\WinNT\\", "D:\\WinNT\\system32\\drivers\\etc\\hosts"},
  };
  // The second case checks that a trailing backslash on windir is not doubled in the result.
  for (const auto& [windir, want] : cases) {
    ScopedEnv env(L"windir", windir);
    Result<std::string> path = HostsFilePath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, want);
  }
  // With windir unset, HostsFilePath has nothing to build on and must fail.
  ScopedEnv unset(L"windir", nullptr);
  EXPECT_FALSE(HostsFilePath().has_value());
}

TEST(SystemPathsTest, ExecutableAndCommandName) {
  Result<fs::path> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  // This holds only while the test binary is named platform_test.exe.
  EXPECT_EQ(exe->filename().string(), "platform_test.exe");
  EXPECT_TRUE(fs::exists(*exe));
  Result<std::string> name = CommandName();
  ASSERT_TRUE(name.has_value());
  // The check uses find rather than equality, since argv[0] can come with or without a folder or
  // extension.
  EXPECT_NE(name->find("platform_test"), std::string::npos) << *name;
}

TEST(SystemPathsTest, TempDirPrefersTempThenTmp) {
  // Two separate existing folders; fs::equivalent compares files, so the resolved path TempDir
  // returns still matches.
  fs::path a = fs::temp_directory_path() / ("tmp_a_" + std::to_string(std::random_device()()));
  fs::path b = fs::temp_directory_path() / ("tmp_b_" + std::to_string(std::random_device()()));
  fs::create_directories(a);
  fs::create_directories(b);
  {
    ScopedEnv temp(L"TEMP", a.wstring().c_str());
    ScopedEnv tmp(L"TMP", b.wstring().c_str());
    Result<fs::path> dir = TempDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_TRUE(fs::equivalent(*dir, a));
  }
  {
    // With TEMP removed, TempDir falls through to TMP.
    ScopedEnv temp(L"TEMP", nullptr);
    ScopedEnv tmp(L"TMP", b.wstring().c_str());
    Result<fs::path> dir = TempDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fs::equivalent(*dir, b));
  }
  {
    // A TEMP naming a missing folder is not skipped in favour of TMP: resolving it fails, so
    // TempDir fails.
    ScopedEnv temp(L"TEMP", (a / "missing").wstring().c_str());
    EXPECT_FALSE(TempDir().has_value());
  }
  fs::remove_all(a);
  fs::remove_all(b);
}

TEST(SystemPathsTest, FileCreateTimeIsWhenTheFileWasMade) {
  fs::path f = fs::temp_directory_path() / ("born_" + std::to_string(std::random_device()()));
  // Two seconds of slack on each side allow for the file system's timestamp resolution.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  std::ofstream(f) << "x";
  Result<Timestamp> t = FileCreateTime(f);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(2);
  auto nanos = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  };
  EXPECT_GE(t->unix_nanos, nanos(before));
  EXPECT_LE(t->unix_nanos, nanos(after));
  fs::remove(f);
  // Once the file is removed, reading its attributes must fail.
  EXPECT_FALSE(FileCreateTime(f).has_value());
}

}  // namespace
}  // namespace tally::platform
