#include "platform/file_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

fs::path FreshDir(const fs::path& under) {
  std::random_device rd;
  fs::path dir = under / ("tally-move-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

dev_t DeviceOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Runs every case within one file system and, where /dev/shm is another one, across two
// (the copy path).
class FileMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = FreshDir(fs::temp_directory_path());
    dst_ = src_;
    if (fs::is_directory("/dev/shm") && DeviceOf("/dev/shm") != DeviceOf(src_)) {
      other_ = FreshDir("/dev/shm");
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(src_, ec);
    if (!other_.empty()) fs::remove_all(other_, ec);
  }
  std::vector<fs::path> Targets() const {
    std::vector<fs::path> t = {dst_};
    if (!other_.empty()) t.push_back(other_);
    return t;
  }

  fs::path src_, dst_, other_;
};

TEST_F(FileMoveTest, MovesAndKeepsContentAndMode) {
  // A name full of shell syntax reaches the file system as it is.
  const std::string name = "2024-03-05 14：07：09 a b;$(touch x)'\".zip";
  for (const fs::path& to_dir : Targets()) {
    SCOPED_TRACE(to_dir.string());
    fs::path from = src_ / "in.zip";
    Write(from, std::string(300000, 'z') + "end");
    fs::permissions(from, fs::perms(0640));
    fs::path to = to_dir / name;
    ASSERT_TRUE(MoveFileNoReplace(from, to).has_value());
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(Read(to), std::string(300000, 'z') + "end");
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_FALSE(fs::exists(to_dir / "x"));
    fs::remove(to);
  }
}

TEST_F(FileMoveTest, NeverReplacesAnExistingFile) {
  for (const fs::path& to_dir : Targets()) {
    SCOPED_TRACE(to_dir.string());
    fs::path from = src_ / "new.zip";
    fs::path to = to_dir / "taken.zip";
    Write(from, "new");
    Write(to, "old");
    Status s = MoveFileNoReplace(from, to);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, EEXIST) << s.error().message;
    EXPECT_EQ(Read(from), "new");
    EXPECT_EQ(Read(to), "old");
    fs::remove(to);
  }
}

TEST_F(FileMoveTest, FailuresLeaveNothingBehind) {
  for (const fs::path& to_dir : Targets()) {
    SCOPED_TRACE(to_dir.string());
    // A missing source: nothing is created.
    Status s = MoveFileNoReplace(src_ / "missing.zip", to_dir / "m.zip");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(to_dir / "m.zip"));
    // A destination folder that does not exist: the source stays.
    fs::path from = src_ / "stay.zip";
    Write(from, "stay");
    EXPECT_FALSE(MoveFileNoReplace(from, to_dir / "no" / "such.zip").has_value());
    EXPECT_EQ(Read(from), "stay");
  }
}

TEST_F(FileMoveTest, UniqueDirsAreNewEachTime) {
  Result<std::string> a = MakeUniqueDir(src_.string(), "_zqt_rpa_");
  Result<std::string> b = MakeUniqueDir(src_.string() + "/", "_zqt_rpa_");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const std::string& d : {*a, *b}) {
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_EQ(fs::path(d).parent_path(), src_);
    EXPECT_EQ(fs::path(d).filename().string().rfind("_zqt_rpa_", 0), 0u) << d;
  }
  EXPECT_FALSE(MakeUniqueDir((src_ / "missing").string(), "_zqt_rpa_").has_value());
}

}  // namespace
}  // namespace tally::platform
