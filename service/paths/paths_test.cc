/*
 * Tests the path helpers against a fresh, uniquely named folder per test inside the test
 * framework's temporary directory, changing environment variables and the recorded command line
 * for one scope at a time. Most cases sit in tables checked in a loop, with the path or first
 * argument streamed into any failure message so the failing row is named. TearDown removes the
 * folder and records an empty command line, so no test inherits another's.
 */
#include "service/paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace tally::paths {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // The old value is saved before it is overwritten; a null `value` unsets the variable rather
  // than setting it empty.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old, had_ = true;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // `had_` tells an unset variable from one set to an empty string, so each is put back as it was.
  ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so `name` must outlive the object; every caller passes a string
  // literal.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalised so expected paths compare equal to results whose symbolic links were resolved;
    // the random number keeps the folders of separate runs apart.
    dir_ =
        fs::canonical(::testing::TempDir()) / ("paths_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SetCommandLine(0, nullptr);
  }

  fs::path File(const std::string& name, const std::string& content, bool executable = false) {
    fs::path p = dir_ / name;
    std::ofstream(p) << content;
    // The owner permission bits matter: the `plain` case below, written without them, is not found
    // on PATH.
    if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
    return p;
  }

  fs::path dir_;
};

TEST_F(PathsTest, FileAndDirectoryTests) {
  fs::path file = File("five.txt", "12345");
  fs::create_directories(dir_ / "sub");
  // A link to the five-byte file must report that file's existence and size, so examination
  // follows links.
  fs::create_symlink(file, dir_ / "link");
  struct Case {
    std::string path;
    bool file;
    int64_t size;
    bool dir;
  };
  // A path below a regular file cannot be examined at all, and the empty path is false without any
  // lookup.
  const Case cases[] = {
      {"", false, 0, false},
      {file.string(), true, 5, false},
      {(dir_ / "link").string(), true, 5, false},
      {(dir_ / "sub").string(), false, 0, true},
      {(dir_ / "missing").string(), false, 0, false},
      {(file / "below").string(), false, 0, false},  // examination fails: not a directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExists(c.path), std::make_pair(c.file, c.size)) << c.path;
    EXPECT_EQ(DirExists(c.path), c.dir) << c.path;
  }
}

TEST_F(PathsTest, CreationTimeOfAFile) {
  // Two seconds of margin on each side allow for the file system's coarser time resolution.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  fs::path file = File("new.txt", "x");
  auto after = std::chrono::system_clock::now() + std::chrono::seconds(2);
  Timestamp t = GetFileCreateTime(file.string());
  ASSERT_FALSE(t.IsZero());
  EXPECT_GE(t.unix_nanos, Timestamp::FromSystem(before).unix_nanos);
  EXPECT_LE(t.unix_nanos, Timestamp::FromSystem(after).unix_nanos);
  EXPECT_EQ(t.utc_offset_seconds, Timestamp::FromSystem(before).utc_offset_seconds);
  EXPECT_TRUE(GetFileCreateTime((dir_ / "missing").string()).IsZero());
}

TEST_F(PathsTest, TemporaryDirectoryFromTempThenTmp) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  {
    ScopedEnv temp("TEMP", (dir_ / "alias").c_str());
    EXPECT_EQ(GetTmpDir(), (dir_ / "real").string());  // links resolved
  }
  {
    // An empty TEMP counts as unset, so TMP is used.
    ScopedEnv temp("TEMP", "");
    ScopedEnv tmp("TMP", dir_.c_str());
    EXPECT_EQ(GetTmpDir(), dir_.string());
  }
  {
    // A TEMP that does not resolve gives the empty string instead of falling back to TMP.
    ScopedEnv temp("TEMP", (dir_ / "missing").c_str());
    EXPECT_EQ(GetTmpDir(), "");
  }
}

TEST_F(PathsTest, BaseDirectoryIsTheExecutablesUnlessInsideTheTemporaryDirectory) {
  std::string exe_dir = ExecutableDir();
  ASSERT_FALSE(exe_dir.empty());
  EXPECT_TRUE(fs::exists(fs::path(exe_dir) / "paths_test"));
  std::string cwd = fs::current_path().string();
  {
    ScopedEnv temp("TEMP", dir_.c_str());  // not inside the build folder
    EXPECT_EQ(GetCurrentAbPath(), exe_dir);
  }
  {
    // A temporary directory that contains the executable: the working directory wins.
    ScopedEnv temp("TEMP", fs::path(exe_dir).parent_path().c_str());
    EXPECT_EQ(GetCurrentAbPath(), cwd);
    EXPECT_EQ(WorkingDir(), cwd);
  }
}

TEST_F(PathsTest, ExecutablePathFromTheCommandLine) {
  fs::path tool = File("tool", "#!/bin/sh\n", true);
  File("plain", "not executable");
  fs::path prog_exe = File("prog.exe", "", true);
  fs::create_directories(dir_ / "folder");
  // The `/nonexistent` entry checks that a PATH folder that cannot be searched is skipped.
  ScopedEnv path("PATH", (dir_.string() + ":/nonexistent").c_str());

  struct Case {
    std::string argv0;
    std::string path;   // expected, when found
    std::string error;  // expected error text, otherwise
  };
  const Case cases[] = {
      {"tool", tool.string(), ""},  // found on PATH
      {tool.string(), tool.string(), ""},
      {(dir_ / "prog").string(), prog_exe.string(), ""},  // ".exe" tried for a bare name
      {"plain", "", "exec: \"plain\": executable file not found in $PATH"},
      {"nothing", "", "exec: \"nothing\": executable file not found in $PATH"},
      {(dir_ / "folder").string(), "", (dir_ / "folder").string() + " is directory"},
  };
  for (const Case& c : cases) {
    std::string argv0 = c.argv0;
    char* argv[] = {argv0.data(), nullptr};
    SetCommandLine(1, argv);
    Result<std::string> exe = ExePath();
    if (c.error.empty()) {
      ASSERT_TRUE(exe.has_value()) << c.argv0 << ": " << exe.error().message;
      EXPECT_EQ(*exe, c.path);
    } else {
      ASSERT_FALSE(exe.has_value()) << c.argv0;
      EXPECT_EQ(exe.error().message, c.error);
    }
  }

  // A relative path is made absolute against the working directory.
  std::string relative = "./" + fs::relative(tool, fs::current_path()).string();
  char* argv[] = {relative.data(), nullptr};
  SetCommandLine(1, argv);
  Result<std::string> exe = ExePath();
  ASSERT_TRUE(exe.has_value());
  // Compared after canonicalisation because the result may keep the `./` and relative parts.
  EXPECT_EQ(fs::canonical(*exe), tool);
}

TEST_F(PathsTest, ExecutablePathWithoutARecordedCommandLine) {
  // The process's own command line: this test binary, started by its path.
  Result<std::string> exe = ExePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  EXPECT_EQ(fs::canonical(*exe).filename(), "paths_test");
}

}  // namespace
}  // namespace tally::paths
