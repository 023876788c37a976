// The watcher on real inotify, in folders of the test's own, with a real registry store: what
// the file system really reports for copies, renames, links and folders that go away, and the
// real 3 s settle time. (service/watch/folder_watcher_test.cc checks the watcher's decisions with
// a fake notifier and a short settle time, and what needs no events: the pause switch read at
// start and a notifier that cannot be made.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "service/watch/folder_watcher.h"
#include "tests/support/folder_watcher_fixture.h"

namespace tally::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::kEventCreate;
using platform::kEventWrite;

constexpr auto kShortSettle = 300ms;

using watch::testing::Call;

class FolderWatcherInotifyTest : public watch::testing::FolderWatcherFixture {
 protected:
  void StartInotifyWatcher(std::chrono::milliseconds settle = kShortSettle) {
    FolderWatcher::Options options;
    options.settle_time = settle;
    StartWatcher(std::move(options));
  }

  // Waits for a line the event task writes.
  bool WaitLog(const std::string& text) {
    return WaitUntil([&] { return LogHas(text); });
  }
  bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The main path with the real settle time: a copy written in several pieces, and a file moved
// in, each handed on once after its last event.
TEST_F(FolderWatcherInotifyTest, SettledFilesReachTheCallbackOnce) {
  StartInotifyWatcher(3s);
  ASSERT_TRUE(Add(in_));
  const std::string copied = in_ + "/copied.zip";
  const std::string moved = in_ + "/moved.zip";

  Write(base_ + "/staged.zip", "PK");
  fs::rename(base_ + "/staged.zip", moved);
  for (int i = 0; i < 4; ++i) {  // quiet gaps shorter than the settle time
    Write(copied, std::string(1000, 'x'));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(rec_.CallsFor(copied).empty()) << "handed on while still being written";

  rec_.WaitCalls(2);
  ASSERT_TRUE(WaitSettled());  // a second callback would have come by now
  auto c = rec_.CallsFor(copied);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, kEventCreate);
  EXPECT_EQ(c[0].last, kEventWrite);
  EXPECT_EQ(c[0].user_id, 7);
  EXPECT_EQ(c[0].company_id, 70);
  EXPECT_EQ(c[0].company_name, "Acme");
  EXPECT_EQ(c[0].sig, "sig-secret-123");
  auto m = rec_.CallsFor(moved);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, kEventCreate);
  EXPECT_EQ(m[0].last, kEventCreate);
  EXPECT_EQ(watcher_->PendingCount(), 0u);

  const std::string log = LogText();
  EXPECT_NE(log.find("event: CREATE        \"" + copied + "\""), std::string::npos);
  EXPECT_NE(log.find("event: WRITE         \"" + copied + "\""), std::string::npos);
  EXPECT_NE(log.find("the watch dog made the finally decision after timeout 3s - " + copied),
            std::string::npos);
  EXPECT_NE(
      log.find("the watch dog made the finally decision at timeout 3s " + in_ + "  -  " + moved),
      std::string::npos);
  EXPECT_NE(log.find("setup watch dog success"), std::string::npos);
  // The registration line names the folder and never the signature.
  EXPECT_NE(log.find("7(@70, Acme, sig="), std::string::npos);
  EXPECT_NE(log.find("add watch folder: \"" + in_ + "\""), std::string::npos);
  EXPECT_EQ(log.find("sig-secret-123"), std::string::npos);
}

TEST_F(FolderWatcherInotifyTest, WritesPausingLongerThanTheSettleTimeAreHandedOnAgain) {
  StartInotifyWatcher();
  ASSERT_TRUE(Add(in_));
  const std::string path = in_ + "/slow.zip";
  Write(path, "part one");
  ASSERT_EQ(rec_.WaitCalls(1).size(), 1u);
  // The record goes once its callback has returned; a write before that only restarts it.
  for (int i = 0; i < 200 && watcher_->PendingCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(watcher_->PendingCount(), 0u);
  Write(path, "part two");
  auto calls = rec_.WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, kEventWrite);
}

TEST_F(FolderWatcherInotifyTest, RemovalsRenamesAndAttributesAreOnlyLogged) {
  const std::string kept = in_ + "/old.zip";
  Write(kept, "x");
  fs::create_directory(base_ + "/elsewhere");
  StartInotifyWatcher();
  ASSERT_TRUE(Add(in_));

  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  fs::rename(kept, base_ + "/elsewhere/old.zip");  // renamed away
  Write(in_ + "/gone.zip", "", std::ios::trunc);
  fs::remove(in_ + "/gone.zip");
  ASSERT_TRUE(WaitLog("event: REMOVE        \"" + in_ + "/gone.zip\""));
  ASSERT_FALSE(rec_.WaitCalls(1).empty());
  ASSERT_TRUE(WaitSettled());

  EXPECT_TRUE(LogHas("event: CHMOD         \"" + kept + "\""));
  EXPECT_TRUE(LogHas("event: RENAME        \"" + kept + "\""));
  // gone.zip was created, so it settles and is handed on; nothing else is.
  ASSERT_EQ(rec_.CallsFor(in_ + "/gone.zip").size(), 1u);
  for (const Call& c : rec_.Calls()) EXPECT_EQ(c.path, in_ + "/gone.zip");
}

TEST_F(FolderWatcherInotifyTest, SubFoldersAreLoggedAndNotFollowed) {
  StartInotifyWatcher();
  ASSERT_TRUE(Add(in_));
  fs::create_directory(in_ + "/sub");
  Write(in_ + "/sub/inner.zip", "x");
  ASSERT_TRUE(WaitLog("event (path): CREATE        \"" + in_ + "/sub\""));
  Write(in_ + "/marker.zip", "x");
  rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());
  auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, in_ + "/marker.zip");
  EXPECT_FALSE(LogHas("inner.zip"));
}

TEST_F(FolderWatcherInotifyTest, PauseAndResume) {
  StartInotifyWatcher();
  ASSERT_TRUE(Add(in_));
  EXPECT_FALSE(watcher_->Paused());
  watcher_->PauseWatching();
  EXPECT_TRUE(watcher_->Paused());
  auto [stored, type, ok] = prefs_->GetPreferenceIntValue(prefs::kTallydAppPathKey, "paused");
  EXPECT_TRUE(ok);
  EXPECT_EQ(stored, 1u);

  const std::string path = in_ + "/during.zip";
  Write(path, "x");
  ASSERT_TRUE(WaitLog("event (stopped): CREATE        \"" + path + "\""));
  // A folder made after the write: its line follows every event of the write, all handled by
  // then; had one of them opened a settle window, the window would be pending now.
  fs::create_directory(in_ + "/pause-end");
  ASSERT_TRUE(WaitLog("event (stopped): CREATE        \"" + in_ + "/pause-end\""));
  ASSERT_TRUE(WaitSettled());
  EXPECT_TRUE(rec_.Calls().empty());

  watcher_->ResumeWatching();
  EXPECT_FALSE(watcher_->Paused());
  std::tie(stored, type, ok) = prefs_->GetPreferenceIntValue(prefs::kTallydAppPathKey, "paused");
  EXPECT_EQ(stored, 0u);
  // A file written after the resume settles after anything the resume could have started.
  const std::string marker = in_ + "/marker.zip";
  Write(marker, "m");
  ASSERT_FALSE(rec_.WaitCalls(1).empty());
  ASSERT_TRUE(WaitSettled());
  EXPECT_TRUE(rec_.CallsFor(path).empty())
      << "a file from the pause was picked up without a change";
  EXPECT_EQ(rec_.Calls().size(), 1u);
  Write(path, "y");
  rec_.WaitCalls(2);
  auto calls = rec_.CallsFor(path);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, kEventWrite);
}

TEST_F(FolderWatcherInotifyTest, RegistrationRules) {
  StartInotifyWatcher();
  // A file path registers its folder; the text is cleaned first.
  Write(in_ + "/some.pdf", "x");
  ASSERT_TRUE(Add(in_ + "//./some.pdf", 7, 70, "Acme"));
  EXPECT_TRUE(LogHas("add watch folder: \"" + in_ + "/some.pdf\""));

  // The same user for another company takes the folder over.
  ASSERT_TRUE(Add(in_ + "/", 7, 71, "Acme Two"));
  EXPECT_TRUE(
      LogHas("the folder " + in_ + " has already been watched, the older setting is covered."));

  // Another user is refused and the registration stays.
  Status refused = Add(in_, 8, 80, "Other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the folder \"" + in_ + "\" has already been watched by another one");
  EXPECT_TRUE(LogHas("the folder " + in_ + " has already been watched\n"));

  // A folder that cannot be examined is not registered.
  Status missing = Add(base_ + "/missing", 9, 90, "Nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(LogHas("invalid folder, error: "));

  Write(in_ + "/a.zip", "x");
  auto calls = rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());
  ASSERT_EQ(rec_.Calls().size(), 1u);  // the folder is watched once, not twice
  EXPECT_EQ(calls[0].user_id, 7);
  EXPECT_EQ(calls[0].company_id, 71);
  EXPECT_EQ(calls[0].company_name, "Acme Two");
}

// Folder names that differ only in case are different folders on Linux: each keeps its own
// registration and gets its own files.
TEST_F(FolderWatcherInotifyTest, FoldersDifferingInCaseAreSeparate) {
  StartInotifyWatcher();
  const std::string upper = base_ + "/Inbox";
  const std::string lower = base_ + "/inbox";
  fs::create_directory(upper);
  fs::create_directory(lower);
  ASSERT_TRUE(Add(upper, 1, 10, "Upper Co"));
  ASSERT_TRUE(Add(lower, 2, 20, "Lower Co"));
  Write(upper + "/u.zip", "x");
  Write(lower + "/l.zip", "x");
  auto calls = rec_.WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  for (const Call& c : calls) {
    EXPECT_EQ(c.user_id, c.path == upper + "/u.zip" ? 1 : 2) << c.path;
  }
}

TEST_F(FolderWatcherInotifyTest, ClearUserFoldersRemovesOnlyThatCompany) {
  StartInotifyWatcher();
  const std::string other = base_ + "/other";
  fs::create_directory(other);
  ASSERT_TRUE(Add(in_, 7, 70));
  ASSERT_TRUE(Add(other, 7, 71));

  Write(in_ + "/early.zip", "x");  // already settling when the folder goes
  ASSERT_TRUE(WaitLog("event: CREATE        \"" + in_ + "/early.zip\""));
  watcher_->ClearUserFolders(7, 70);
  EXPECT_TRUE(LogHas("remove watcher from folder: " + in_));

  Write(in_ + "/late.zip", "x");
  Write(other + "/kept.zip", "x");
  auto calls = rec_.WaitCalls(2);
  ASSERT_TRUE(WaitSettled());
  calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(rec_.CallsFor(in_ + "/early.zip").size(), 1u);
  EXPECT_EQ(rec_.CallsFor(other + "/kept.zip").size(), 1u);

  // The folder can be registered again, now by another user.
  EXPECT_TRUE(Add(in_, 8, 80));
}

// A watched folder that is moved away, deleted, or swapped for a link stops being watched: files
// that appear in it afterwards, or at its old name, are not handed on under the old path. A
// file in a folder registered after the change proves the events have been read.
TEST_F(FolderWatcherInotifyTest, FolderThatGoesAwayIsNoLongerWatched) {
  struct Case {
    const char* name;
    void (*go)(const std::string& in, const std::string& moved);
  };
  const Case cases[] = {
      {"moved away",
       [](const std::string& in, const std::string& moved) {
         fs::rename(in, moved);
         fs::create_directory(in);  // a new folder at the old name
       }},
      {"deleted",
       [](const std::string& in, const std::string&) {
         fs::remove_all(in);
         fs::create_directory(in);
       }},
      {"swapped for a link",
       [](const std::string& in, const std::string& moved) {
         fs::rename(in, moved);
         fs::create_directory_symlink(moved, in);
       }},
  };
  StartInotifyWatcher();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = base_ + "/inbox" + std::to_string(n);
    const std::string moved = base_ + "/moved" + std::to_string(n);
    const std::string marker = base_ + "/marker" + std::to_string(n++);
    fs::create_directory(in);
    fs::create_directory(marker);
    ASSERT_TRUE(Add(in));
    const size_t before_gone = LogText().size();
    c.go(in, moved);
    // The event task logs the folder it gives up (no event line names the folder itself).
    ASSERT_TRUE(WaitUntil([&] { return LogNamesFolderSince(before_gone, in); }));
    EXPECT_FALSE(watcher_->IsWatchedFolder(in));
    if (fs::is_directory(moved)) Write(moved + "/late.zip", "x");
    Write(in + "/new.zip", "x");

    ASSERT_TRUE(Add(marker));
    Write(marker + "/m.zip", "x");
    ASSERT_FALSE(rec_.WaitCalls(n).empty());
    ASSERT_TRUE(WaitSettled());
    const auto calls = rec_.Calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(n));
    EXPECT_EQ(calls.back().path, marker + "/m.zip");
  }
}

// A link to a registered folder is that folder: it is held by the same registration (another
// user is refused, the same user takes it over), and events keep coming once, under the
// registered text.
TEST_F(FolderWatcherInotifyTest, LinkToAWatchedFolderIsNoSecondRegistration) {
  StartInotifyWatcher();
  const std::string link = base_ + "/link";
  fs::create_directory_symlink(in_, link);
  ASSERT_TRUE(Add(in_, 7, 70));
  EXPECT_TRUE(watcher_->IsWatchedFolder(link));

  Status refused = Add(link, 8, 80, "Other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the folder \"" + in_ + "\" has already been watched by another one");
  ASSERT_TRUE(Add(link, 7, 71, "Acme Two"));
  EXPECT_TRUE(OneLineHas(LogText(), link, in_)) << "the log tells the link from its folder";
  EXPECT_TRUE(
      LogHas("the folder " + in_ + " has already been watched, the older setting is covered."));

  Write(in_ + "/a.zip", "x");
  rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());
  const auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, in_ + "/a.zip");
  EXPECT_EQ(calls[0].company_id, 71);

  watcher_->ClearUserFolders(7, 71);
  EXPECT_FALSE(watcher_->IsWatchedFolder(in_));
  EXPECT_TRUE(Add(link, 8, 80, "Other"));
}

}  // namespace
}  // namespace tally::watch
