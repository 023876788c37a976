#include "service/archive/backup_mover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/log.h"
#include "platform/registry_store.h"
#include "tests/support/log_text.h"

namespace tally::archive {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(BackupNameTest, LocalTimeWithFullWidthColons) {
  struct Case {
    int64_t unix_seconds;
    int32_t offset;
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      // 2024-03-05 06:07:09 UTC, in UTC+8.
      {1709618829, 8 * 3600, "a.zip", "2024-03-05 14：07：09 a.zip"},
      // The same moment in UTC, and one west of UTC that moves the date back.
      {1709618829, 0, "a.zip", "2024-03-05 06：07：09 a.zip"},
      {1709618829, -7 * 3600, "发票 1.7z", "2024-03-04 23：07：09 发票 1.7z"},
      // Midnight and the last second of a leap day.
      {1709251199, 0, "b", "2024-02-29 23：59：59 b"},
      {1709251200, 0, "b", "2024-03-01 00：00：00 b"},
  };
  for (const Case& c : cases) {
    Timestamp t;
    t.unix_nanos = c.unix_seconds * 1'000'000'000 + 999'000'000;  // fractions are cut off
    t.utc_offset_seconds = c.offset;
    EXPECT_EQ(BackupName(t, c.base), c.want) << c.unix_seconds << " " << c.offset;
  }
}

// A watched folder with a file in it, a registry of the test's own and TEMP pointing into the
// test's folder.
class BackupMoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tally-backup-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_ / "watched");
    fs::create_directories(dir_ / "temp");
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    registry_ = platform::NewRegistryStore((dir_ / "registry").string());
    ASSERT_TRUE(registry_->CreateKey(prefs::kPelloranKey).has_value());
    const char* old = std::getenv("TEMP");
    old_temp_ = old ? old : "";
    had_temp_ = old != nullptr;
    setenv("TEMP", (dir_ / "temp").c_str(), 1);
    file_ = (dir_ / "watched" / "a.zip").string();
    std::ofstream(file_) << "zip bytes";
    now_.unix_nanos = int64_t{1709618829} * 1'000'000'000;
    now_.utc_offset_seconds = 8 * 3600;
  }
  void TearDown() override {
    if (had_temp_) {
      setenv("TEMP", old_temp_.c_str(), 1);
    } else {
      unsetenv("TEMP");
    }
    fs::remove_all(dir_);
  }

  void SetBackupFolder(const std::string& value) {
    auto key = registry_->OpenKey(prefs::kPelloranKey);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(
        (*key)->Write("backupFolder", {platform::RegistryType::kString, 0, value}).has_value());
  }

  std::string LogText() { return ReadText(dir_ / "rpa.log"); }
  bool LogHas(std::string_view text) { return LogText().find(text) != std::string::npos; }

  std::vector<fs::path> TempFolders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "temp")) out.push_back(e.path());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<platform::RegistryStore> registry_;
  std::string old_temp_;
  bool had_temp_ = false;
  std::string file_;
  Timestamp now_;
};

TEST_F(BackupMoverTest, ChoosesTheFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // the registry value; none when unset
    fs::path want_dir;
  };
  const Case cases[] = {
      {"no value: .backup beside the file", std::nullopt, dir_ / "watched" / ".backup"},
      {"empty value counts as none", std::string(), dir_ / "watched" / ".backup"},
      {"value cleaned, parents made", (dir_ / "x" / ".." / "store//deep/").string() + "/",
       dir_ / "store" / "deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) SetBackupFolder(*c.value);
    std::ofstream(file_) << "zip bytes";
    prefs::Preferences prefs(*registry_);
    BackupMover mover(prefs);
    Result<std::string> moved = mover.Backup(file_, now_);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, (c.want_dir / "2024-03-05 14：07：09 a.zip").string());
    EXPECT_EQ(ReadText(*moved), "zip bytes");
    EXPECT_FALSE(fs::exists(file_));
    fs::remove(*moved);
  }
  EXPECT_TRUE(TempFolders().empty());
}

TEST_F(BackupMoverTest, UncreatableFolderFallsBackToAFreshTempFolder) {
  // A folder below a regular file can never be made.
  std::ofstream(dir_ / "plain") << "x";
  SetBackupFolder((dir_ / "plain" / "backup").string());
  prefs::Preferences prefs(*registry_);
  BackupMover mover(prefs);

  Result<std::string> moved = mover.Backup(file_, now_);
  ASSERT_TRUE(moved.has_value());
  std::vector<fs::path> temp = TempFolders();
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_EQ(temp[0].filename().string().rfind("_zqt_rpa_", 0), 0u) << temp[0];
  EXPECT_EQ(*moved, (temp[0] / "2024-03-05 14：07：09 a.zip").string());
  EXPECT_TRUE(LogHas("mkdir ' " + (dir_ / "plain" / "backup").string() + " ' failed! err: "));

  // Each fallback is a new folder.
  std::ofstream(file_) << "again";
  ASSERT_TRUE(mover.Backup(file_, now_).has_value());
  EXPECT_EQ(TempFolders().size(), 2u);
}

TEST_F(BackupMoverTest, FailuresLeaveTheFileInPlace) {
  prefs::Preferences prefs(*registry_);
  BackupMover mover(prefs);

  // A file of the same backup name is already there: never replaced.
  fs::create_directories(dir_ / "watched" / ".backup");
  const fs::path taken = dir_ / "watched" / ".backup" / "2024-03-05 14：07：09 a.zip";
  std::ofstream(taken) << "earlier";
  EXPECT_FALSE(mover.Backup(file_, now_).has_value());
  EXPECT_EQ(ReadText(taken), "earlier");
  EXPECT_EQ(ReadText(file_), "zip bytes");
  EXPECT_TRUE(LogHas("Move \"" + file_ + "\" to \"" + taken.string() + "\" failed! Error: "));

  // Neither the chosen folder nor a temporary one can be made.
  std::ofstream(dir_ / "plain") << "x";
  SetBackupFolder((dir_ / "plain" / "backup").string());
  setenv("TEMP", (dir_ / "no-such-temp").c_str(), 1);
  EXPECT_FALSE(mover.Backup(file_, now_).has_value());
  EXPECT_EQ(ReadText(file_), "zip bytes");
  EXPECT_TRUE(LogHas("open Temp folder error!! "));
}

// A backup folder that is watched would hand the archive back as a new file, again and again;
// one that others may write in lets them take or swap it. Either way the archive stays put.
TEST_F(BackupMoverTest, WatchedOrOpenBackupFoldersAreRefused) {
  prefs::Preferences prefs(*registry_);
  const fs::path inbox = dir_ / "inbox";
  const fs::path open = dir_ / "open";
  fs::create_directories(inbox);
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  BackupMover mover(prefs, [&](const std::string& folder) { return folder == inbox.string(); });
  struct Case {
    fs::path folder;
    std::string why;  // named by the log line, besides the folder and the archive
  } cases[] = {
      {inbox, "watched"},
      {open, "writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    SetBackupFolder(c.folder.string());
    EXPECT_FALSE(mover.Backup(file_, now_).has_value());
    EXPECT_EQ(ReadText(file_), "zip bytes");
    EXPECT_TRUE(fs::is_empty(c.folder));
    EXPECT_TRUE(OneLineHas(LogText(), "\"" + c.folder.string() + "\"", "\"" + file_ + "\"", c.why));
  }
}

// The watched folder belongs to an ordinary user, who puts a link where the backup folder is, or
// where one of its parents is, to have the archive moved into a folder of the system. The link
// is not followed: nothing appears in the system folder, the archive stays where it was (no
// temporary folder either), and a line says why.
TEST_F(BackupMoverTest, LinksPutByTheFolderOwnerAreNotFollowed) {
  constexpr uid_t kUser = 65534;  // nobody
  const fs::path system = dir_ / "system";
  fs::create_directories(system / "store");
  const fs::path home = dir_ / "home";  // the user's
  fs::create_directories(home / "share" / "store");
  for (const fs::path& p : {dir_ / "watched", home, home / "share"}) {
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  }
  auto user_link = [&](const fs::path& at) {
    fs::create_directory_symlink(system, at);
    ASSERT_EQ(::lchown(at.c_str(), kUser, kUser), 0);
  };
  struct Case {
    const char* name;
    std::optional<std::string> value;  // "backupFolder"
    fs::path link;                     // where the user's link goes
    fs::path backup_dir;               // the folder named in the line
  };
  const Case cases[] = {
      {".backup is a link", std::nullopt, dir_ / "watched" / ".backup",
       dir_ / "watched" / ".backup"},
      // Once backups have gone there, the folder's parent is swapped for a link.
      {"a parent of backupFolder is a link", (home / "share" / "store").string(), home / "share",
       home / "share" / "store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) SetBackupFolder(*c.value);
    prefs::Preferences prefs(*registry_);
    BackupMover mover(prefs);
    if (c.value) {
      ASSERT_TRUE(mover.Backup(file_, now_).has_value());
      std::ofstream(file_) << "zip bytes";
      fs::rename(c.link, c.link.string() + ".old");
    }
    user_link(c.link);

    EXPECT_FALSE(mover.Backup(file_, now_).has_value());
    EXPECT_EQ(ReadText(file_), "zip bytes");
    EXPECT_TRUE(fs::is_empty(system / "store"));
    EXPECT_EQ(std::distance(fs::directory_iterator(system), fs::directory_iterator()), 1);
    EXPECT_TRUE(TempFolders().empty());
    // The log names the backup folder, the archive that stays and the link on the way.
    EXPECT_TRUE(OneLineHas(LogText(), "\"" + c.backup_dir.string() + "\"", "\"" + file_ + "\"",
                           c.link.string()));
  }
}

// A backup folder the service makes in a user's watched folder is that user's, as is the
// archive moved into it.
TEST_F(BackupMoverTest, MadeBackupFolderBelongsToTheWatchedFolderOwner) {
  const fs::path watched = dir_ / "watched";
  ASSERT_EQ(::chown(watched.c_str(), 65534, 65534), 0);
  prefs::Preferences prefs(*registry_);
  BackupMover mover(prefs);
  ASSERT_TRUE(mover.Backup(file_, now_).has_value());
  EXPECT_EQ(fs::status(watched / ".backup").type(), fs::file_type::directory);
  struct stat st {};
  ASSERT_EQ(::lstat((watched / ".backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace tally::archive
