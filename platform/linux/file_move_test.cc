#include "platform/file_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An ordinary user, as the owner of a folder the service works in.
constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;

void GiveToUser(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUserGroup), 0) << p; }

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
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

// A link is a way into another folder only where nobody but root can have put it. `system`
// stands for a folder of the system; the links lead there from folders of root and of a user.
TEST_F(FileMoveTest, LinksOnTheWayAreFollowedOnlyWhenRootPutThem) {
  const fs::path system = src_ / "system";
  fs::create_directories(system / "store");
  const fs::path user_dir = src_ / "user";  // a folder an ordinary user owns
  const fs::path root_dir = src_ / "root";  // root's, nobody else may write to it
  fs::create_directories(user_dir);
  fs::create_directories(root_dir);
  fs::permissions(root_dir, fs::perms(0755));
  GiveToUser(user_dir);

  struct Case {
    const char* name;
    fs::path link;
    bool user_link;  // the link itself belongs to the user
    bool followed;
  };
  const Case cases[] = {
      {"user's link in user's folder", user_dir / "backup", true, false},
      {"root's link in user's folder", user_dir / "backup", false, false},
      {"user's link in root's folder", root_dir / "backup", true, false},
      {"root's link in root's folder", root_dir / "backup", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory_symlink(system, c.link);
    if (c.user_link) GiveToUser(c.link);
    const fs::path from = src_ / "a.zip";
    Write(from, "archive");

    // The link as the folder itself, and as a parent on the way.
    for (const fs::path& to : {c.link / "a.zip", c.link / "store" / "a.zip"}) {
      Status moved = MoveFileNoReplace(from, to);
      if (c.followed) {
        ASSERT_TRUE(moved.has_value()) << moved.error().message;
        EXPECT_EQ(Read(fs::canonical(to)), "archive");
        fs::rename(fs::canonical(to), from);
        continue;
      }
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().code, ELOOP) << moved.error().message;
      EXPECT_NE(moved.error().message.find(c.link.string() + " is a link"), std::string::npos)
          << moved.error().message;
      EXPECT_EQ(Read(from), "archive");
    }
    Status made = MakeFolders((c.link / "new" / "deeper").string());
    EXPECT_EQ(made.has_value(), c.followed);
    // A file reached through the link is not taken away either.
    Write(system / "secret", "system file");
    Status taken = MoveFileNoReplace((c.link / "secret").string(), (src_ / "taken").string());
    EXPECT_EQ(taken.has_value(), c.followed);
    if (!c.followed) {
      EXPECT_EQ(taken.error().code, ELOOP);
      EXPECT_FALSE(fs::exists(system / "new"));
      EXPECT_TRUE(fs::is_empty(system / "store"));
      EXPECT_EQ(Read(system / "secret"), "system file");
    }
    fs::remove_all(system / "new");
    fs::remove(system / "secret");
    fs::remove(src_ / "taken");
    fs::remove(c.link);
  }
}

TEST_F(FileMoveTest, NewFoldersBelongToTheOwnerOfTheirFolder) {
  const fs::path user_dir = src_ / "user";
  fs::create_directories(user_dir);
  GiveToUser(user_dir);
  ASSERT_TRUE(MakeFolders((user_dir / "x" / "y").string()).has_value());
  for (const fs::path& made : {user_dir / "x", user_dir / "x" / "y"}) {
    EXPECT_EQ(StatOf(made).st_uid, kUser) << made;
    EXPECT_EQ(StatOf(made).st_gid, kUserGroup) << made;
  }
  EXPECT_TRUE(MakeFolders((user_dir / "x" / "y").string()).has_value());  // there already
  Write(user_dir / "file", "");
  EXPECT_FALSE(MakeFolders((user_dir / "file" / "z").string()).has_value());
}

// The copy to another file system is made as the destination folder's owner would make it:
// owned by that user, without set-id bits, never through a link at its name.
TEST_F(FileMoveTest, CopyAcrossFileSystemsBelongsToTheFolderOwner) {
  if (other_.empty()) GTEST_SKIP() << "/dev/shm is on the same file system as the temp folder";
  GiveToUser(other_);
  const fs::path from = src_ / "setid.zip";
  Write(from, "content");
  ASSERT_EQ(::chmod(from.c_str(), 06755), 0);
  const fs::path to = other_ / "copy.zip";
  ASSERT_TRUE(MoveFileNoReplace(from, to).has_value());
  const struct stat st = StatOf(to);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUserGroup);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Read(to), "content");

  // A link planted at the name, and a link as the source: neither is followed.
  const fs::path target = src_ / "target";
  Write(target, "kept");
  Write(from, "new");
  fs::create_symlink(target, other_ / "planted.zip");
  Status planted = MoveFileNoReplace(from, other_ / "planted.zip");
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().code, EEXIST);
  EXPECT_EQ(Read(target), "kept");
  EXPECT_EQ(Read(from), "new");

  fs::create_symlink(target, src_ / "link.zip");
  Status linked = MoveFileNoReplace(src_ / "link.zip", other_ / "linked.zip");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, ELOOP);
  EXPECT_FALSE(fs::exists(other_ / "linked.zip"));
  EXPECT_TRUE(fs::is_symlink(src_ / "link.zip"));
}

}  // namespace
}  // namespace tally::platform
