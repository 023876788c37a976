/*
 * Tests MoveFileNoReplace and MakeUniqueDir on real temporary folders. The fixture makes a fresh
 * source folder. When a folder exists at Z:\dev\shm it makes a second one there, so each move case
 * runs against both targets. Paths reach the code under test as UTF-8 through U8, and results are
 * checked with std::filesystem and plain binary reads.
 */
#include "platform/file_move.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

fs::path FreshDir(const fs::path& under) {
  std::random_device rd;
  // Two random numbers in the name make a clash with an earlier run unlikely.
  fs::path dir = under / ("tally-move-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// Binary mode writes the bytes exactly as given, with no CR added before line feeds.
void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string U8(const fs::path& p) { return win::Utf8(p.wstring()); }

// Runs every case within one volume and, where the Linux /dev/shm is a file system of its own
// under Wine's Z: drive, across two (the copy path).
class FileMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = FreshDir(fs::temp_directory_path());
    // The first target is the source folder itself, so the first pass renames within one folder.
    dst_ = src_;
    if (fs::is_directory("Z:\\dev\\shm")) other_ = FreshDir("Z:\\dev\\shm");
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

TEST_F(FileMoveTest, MovesAndKeepsContent) {
  // Fullwidth colons, spaces, a semicolon, a dollar sign, parentheses and a quote check that
  // unusual characters survive the UTF-8 round trip.
  const std::wstring name = L"2024-03-05 14：07：09 a b;$(x)'.zip";
  for (const fs::path& to_dir : Targets()) {
    SCOPED_TRACE(U8(to_dir));
    fs::path from = src_ / "in.zip";
    // 300003 bytes, compared in full after the move.
    Write(from, std::string(300000, 'z') + "end");
    fs::path to = to_dir / name;
    Status s = MoveFileNoReplace(U8(from), U8(to));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(Read(to), std::string(300000, 'z') + "end");
    fs::remove(to);
  }
}

TEST_F(FileMoveTest, NeverReplacesAnExistingFile) {
  for (const fs::path& to_dir : Targets()) {
    SCOPED_TRACE(U8(to_dir));
    fs::path from = src_ / "new.zip";
    fs::path to = to_dir / "taken.zip";
    Write(from, "new");
    Write(to, "old");
    Status s = MoveFileNoReplace(U8(from), U8(to));
    ASSERT_FALSE(s.has_value());
    // The failure is expected to carry EEXIST, and both files keep their own content.
    EXPECT_EQ(s.error().code, EEXIST) << s.error().message;
    EXPECT_EQ(Read(from), "new");
    EXPECT_EQ(Read(to), "old");
    fs::remove(to);
  }
}

TEST_F(FileMoveTest, FailuresLeaveNothingBehind) {
  for (const fs::path& to_dir : Targets()) {
    SCOPED_TRACE(U8(to_dir));
    Status s = MoveFileNoReplace(U8(src_ / "missing.zip"), U8(to_dir / "m.zip"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, ENOENT) << s.error().message;
    EXPECT_FALSE(fs::exists(to_dir / "m.zip"));
    fs::path from = src_ / "stay.zip";
    Write(from, "stay");
    // A missing destination folder also fails, and the source stays in place with its content.
    EXPECT_FALSE(MoveFileNoReplace(U8(from), U8(to_dir / "no" / "such.zip")).has_value());
    EXPECT_EQ(Read(from), "stay");
  }
}

TEST_F(FileMoveTest, UniqueDirsAreNewEachTime) {
  Result<std::string> a = MakeUniqueDir(U8(src_), "_zqt_rpa_");
  // The parent given with a trailing backslash must not get a second separator; the parent_path
  // check below covers both forms.
  Result<std::string> b = MakeUniqueDir(U8(src_) + "\\", "_zqt_rpa_");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const std::string& d : {*a, *b}) {
    fs::path p(win::Wide(d));
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_TRUE(fs::equivalent(p.parent_path(), src_));
    // rfind at position 0 tests that the name starts with the prefix.
    EXPECT_EQ(p.filename().string().rfind("_zqt_rpa_", 0), 0u) << d;
  }
  // A missing parent makes CreateDirectoryW fail with an error other than already-exists, which
  // ends the attempts at once.
  EXPECT_FALSE(MakeUniqueDir(U8(src_ / "missing"), "_zqt_rpa_").has_value());
}

}  // namespace
}  // namespace tally::platform
