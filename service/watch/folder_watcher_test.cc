// The watcher's decisions with a fake notifier that delivers the events a test hands it, a short
// settle time and a real registry store; the folders are real, since registration examines
// them. tests/integration/pipeline/folder_watcher_inotify_test.cc runs the watcher on real inotify
// with the real settle time.
#include "service/watch/folder_watcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "tests/support/fake_folder_notifier.h"
#include "tests/support/folder_watcher_fixture.h"

namespace tally::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::kEventChmod;
using platform::kEventCreate;
using platform::kEventRemove;
using platform::kEventRename;
using platform::kEventWrite;
using tally::testing::FakeFolderNotifier;

// Long enough that a test's own steps between two events never reach it, short enough that
// waiting for it costs little. A test knows nothing more can be handed on once no file is
// settling (PendingCount() is 0) after its last event was dealt with: it never sleeps to
// find out.
constexpr auto kSettle = 200ms;

using watch::testing::Call;

class FolderWatcherTest : public watch::testing::FolderWatcherFixture {
 protected:
  // A started watcher on a fresh fake notifier (`events_`).
  void StartFakeWatcher() {
    FolderWatcher::Options options;
    options.settle_time = kSettle;
    options.new_notifier =
        FakeFolderNotifier::Once(std::make_unique<FakeFolderNotifier>(), &events_);
    StartWatcher(std::move(options));
  }

  // Hands the watcher one event and waits until it has dealt with it.
  void Deliver(const std::string& path, uint32_t kinds) {
    ASSERT_TRUE(events_->Deliver(path, kinds)) << path << " is in no watched folder";
    ASSERT_TRUE(events_->WaitIdle());
  }

  FakeFolderNotifier* events_ = nullptr;  // owned by watcher_
};

// A copy written in several pieces and a file moved in: each handed on once, after its last
// event, with the first and the last kind of event it had.
TEST_F(FolderWatcherTest, SettledFilesReachTheCallbackOnce) {
  StartFakeWatcher();
  ASSERT_TRUE(Add(in_));
  const std::string copied = in_ + "/copied.zip";
  const std::string moved = in_ + "/moved.zip";

  Deliver(moved, kEventCreate);
  Deliver(copied, kEventCreate);
  for (int i = 0; i < 3; ++i) {  // quiet gaps shorter than the settle time
    std::this_thread::sleep_for(kSettle / 4);
    Deliver(copied, kEventWrite);
  }
  EXPECT_TRUE(rec_.CallsFor(copied).empty()) << "handed on while still being written";

  rec_.WaitCalls(2);
  ASSERT_TRUE(WaitSettled());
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
  EXPECT_EQ(rec_.Calls().size(), 2u);

  const std::string log = LogText();
  EXPECT_NE(log.find("event: CREATE        \"" + copied + "\""), std::string::npos);
  EXPECT_NE(log.find("event: WRITE         \"" + copied + "\""), std::string::npos);
  EXPECT_NE(log.find("the watch dog made the finally decision after timeout 200ms - " + copied),
            std::string::npos);
  EXPECT_NE(log.find("the watch dog made the finally decision at timeout 200ms " + in_ +
                     "  -  " + moved),
            std::string::npos);
  EXPECT_NE(log.find("setup watch dog success"), std::string::npos);
  // The registration line names the folder and never the signature.
  EXPECT_NE(log.find("7(@70, Acme, sig="), std::string::npos);
  EXPECT_NE(log.find("add watch folder: \"" + in_ + "\""), std::string::npos);
  EXPECT_EQ(log.find("sig-secret-123"), std::string::npos);
}

// A file is settling from its first event until its callback has returned: PendingCount()
// shows it all that time, so WaitSettled (which every test here trusts) waits for the settle
// time and for the callback.
TEST_F(FolderWatcherTest, AFileIsSettlingUntilItsCallbackHasReturned) {
  StartFakeWatcher();
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  auto hold = std::make_shared<Hold>();
  auto release = [hold] {
    std::lock_guard lock(hold->mu);
    hold->released = true;
    hold->cv.notify_all();
  };
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }  // before the pool is joined, whatever fails
  } release_at_end{release};
  WatchCallback record = rec_.Callback();
  ASSERT_TRUE(
      watcher_->AddWatchFolder(in_, 7, 70, "Acme", "sig-secret-123", [hold, record](auto&&... args) {
        std::unique_lock lock(hold->mu);
        hold->entered = true;
        hold->cv.notify_all();
        hold->cv.wait_for(lock, 15s, [&] { return hold->released; });
        return record(args...);
      }));
  const std::string path = in_ + "/held.zip";
  Deliver(path, kEventCreate);
  EXPECT_EQ(watcher_->PendingCount(), 1u);  // within its settle time
  auto settled = std::async(std::launch::async, [this] { return WaitSettled(); });
  {
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, 15s, [&] { return hold->entered; }));
  }
  // Settle time over, callback running.
  EXPECT_EQ(watcher_->PendingCount(), 1u);
  EXPECT_EQ(settled.wait_for(kSettle), std::future_status::timeout)
      << "WaitSettled returned while the callback was still running";
  release();
  ASSERT_TRUE(settled.get());
  EXPECT_EQ(watcher_->PendingCount(), 0u);
  EXPECT_EQ(rec_.CallsFor(path).size(), 1u);  // recorded before WaitSettled returned
}

TEST_F(FolderWatcherTest, WritesPausingLongerThanTheSettleTimeAreHandedOnAgain) {
  StartFakeWatcher();
  ASSERT_TRUE(Add(in_));
  const std::string path = in_ + "/slow.zip";
  Deliver(path, kEventCreate | kEventWrite);
  ASSERT_EQ(rec_.WaitCalls(1).size(), 1u);
  // The record goes once its callback has returned; a write before that only restarts it.
  ASSERT_TRUE(WaitSettled());
  Deliver(path, kEventWrite);
  auto calls = rec_.WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, kEventWrite);
}

// Removals, renames away and attribute changes are logged and never handed on; a file that was
// created before it was removed still settles.
TEST_F(FolderWatcherTest, RemovalsRenamesAndAttributesAreOnlyLogged) {
  StartFakeWatcher();
  ASSERT_TRUE(Add(in_));
  const std::string kept = in_ + "/old.zip";
  Deliver(kept, kEventChmod);
  Deliver(kept, kEventRename);
  EXPECT_EQ(watcher_->PendingCount(), 0u);
  Deliver(in_ + "/gone.zip", kEventCreate);
  Deliver(in_ + "/gone.zip", kEventRemove);
  rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());

  EXPECT_TRUE(LogHas("event: CHMOD         \"" + kept + "\""));
  EXPECT_TRUE(LogHas("event: RENAME        \"" + kept + "\""));
  EXPECT_TRUE(LogHas("event: REMOVE        \"" + in_ + "/gone.zip\""));
  auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, in_ + "/gone.zip");
}

TEST_F(FolderWatcherTest, SubFoldersAreLoggedAndNotFollowed) {
  StartFakeWatcher();
  ASSERT_TRUE(Add(in_));
  fs::create_directory(in_ + "/sub");
  Deliver(in_ + "/sub", kEventCreate);
  EXPECT_TRUE(LogHas("event (path): CREATE        \"" + in_ + "/sub\""));
  EXPECT_EQ(watcher_->PendingCount(), 0u);
  Deliver(in_ + "/marker.zip", kEventCreate);
  rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());
  auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, in_ + "/marker.zip");
  // Only the registered folder itself is watched, never its sub-folder.
  EXPECT_EQ(events_->Watched(), std::set<std::string>{in_});
}

TEST_F(FolderWatcherTest, PauseAndResume) {
  StartFakeWatcher();
  ASSERT_TRUE(Add(in_));
  EXPECT_FALSE(watcher_->Paused());
  watcher_->PauseWatching();
  EXPECT_TRUE(watcher_->Paused());
  auto [stored, type, ok] = prefs_->GetPreferenceIntValue(prefs::kTallydAppPathKey, "paused");
  EXPECT_TRUE(ok);
  EXPECT_EQ(stored, 1u);

  const std::string path = in_ + "/during.zip";
  Deliver(path, kEventCreate);
  EXPECT_TRUE(LogHas("event (stopped): CREATE        \"" + path + "\""));
  EXPECT_EQ(watcher_->PendingCount(), 0u);  // nothing settles, so nothing is handed on
  EXPECT_TRUE(rec_.Calls().empty());

  watcher_->ResumeWatching();
  EXPECT_FALSE(watcher_->Paused());
  std::tie(stored, type, ok) = prefs_->GetPreferenceIntValue(prefs::kTallydAppPathKey, "paused");
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(watcher_->PendingCount(), 0u) << "a file from the pause was picked up without a change";
  Deliver(path, kEventWrite);
  auto calls = rec_.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, kEventWrite);
}

TEST_F(FolderWatcherTest, PauseSwitchChangesEvenWhenTheRegistryWriteFails) {
  ASSERT_TRUE(store_->DeleteKey(prefs::kTallydAppPathKey));
  StartFakeWatcher();
  watcher_->PauseWatching();
  EXPECT_TRUE(watcher_->Paused());
  watcher_->ResumeWatching();
  EXPECT_FALSE(watcher_->Paused());
}

TEST_F(FolderWatcherTest, PausedValueIsReadAtStart) {
  struct Case {
    const char* name;
    platform::RegistryValue value;
    bool paused;
  };
  const Case cases[] = {
      {"dword 1", {platform::RegistryType::kDword, 1, ""}, true},
      {"dword 0", {platform::RegistryType::kDword, 0, ""}, false},
      {"string 1", {platform::RegistryType::kString, 0, "1"}, false},  // not a number: 0
  };
  for (const Case& c : cases) {
    auto key = store_->OpenKey(prefs::kTallydAppPathKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->Write("paused", c.value));
    StartFakeWatcher();
    EXPECT_EQ(watcher_->Paused(), c.paused) << c.name;
  }
  auto key = store_->OpenKey(prefs::kTallydAppPathKey);
  ASSERT_TRUE((*key)->Remove("paused"));
  StartFakeWatcher();  // no value at all
  EXPECT_FALSE(watcher_->Paused());
}

TEST_F(FolderWatcherTest, RegistrationRules) {
  StartFakeWatcher();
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

  // The notifier was asked once, for the folder.
  EXPECT_EQ(events_->Watched(), std::set<std::string>{in_});
  Deliver(in_ + "/a.zip", kEventCreate);
  auto calls = rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());
  ASSERT_EQ(rec_.Calls().size(), 1u);  // the folder is watched once, not twice
  EXPECT_EQ(calls[0].user_id, 7);
  EXPECT_EQ(calls[0].company_id, 71);
  EXPECT_EQ(calls[0].company_name, "Acme Two");
}

// A folder the notifier refuses is an error to the caller; its registration stays (without
// events), so the same user may save it again and another user is still refused.
TEST_F(FolderWatcherTest, FolderTheNotifierRefusesStaysRegistered) {
  StartFakeWatcher();
  events_->RefuseAdd(in_, "inotify_add_watch: Permission denied", EACCES);
  Status refused = Add(in_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "inotify_add_watch: Permission denied");
  EXPECT_TRUE(LogHas("watch path:\"" + in_ +
                     "\" failed! error: inotify_add_watch: Permission denied"));
  EXPECT_FALSE(watcher_->IsPolledFolder(in_));
  EXPECT_TRUE(watcher_->IsWatchedFolder(in_));
  EXPECT_FALSE(events_->IsWatched(in_));
  EXPECT_FALSE(Add(in_, 8, 80, "Other"));
}

// A notifier error (such as lost events) is logged and the watcher goes on.
TEST_F(FolderWatcherTest, NotifierErrorsAreLoggedAndWatchingGoesOn) {
  StartFakeWatcher();
  ASSERT_TRUE(Add(in_));
  events_->Fail("inotify: event queue overflowed");
  ASSERT_TRUE(events_->WaitIdle());
  EXPECT_TRUE(LogHas("error: inotify: event queue overflowed\n"));
  Deliver(in_ + "/after.zip", kEventCreate);
  ASSERT_EQ(rec_.WaitCalls(1).size(), 1u);
}

// Folder names that differ only in case are different folders on Linux: each keeps its own
// registration and gets its own files.
TEST_F(FolderWatcherTest, FoldersDifferingInCaseAreSeparate) {
  StartFakeWatcher();
  const std::string upper = base_ + "/Inbox";
  const std::string lower = base_ + "/inbox";
  fs::create_directory(upper);
  fs::create_directory(lower);
  ASSERT_TRUE(Add(upper, 1, 10, "Upper Co"));
  ASSERT_TRUE(Add(lower, 2, 20, "Lower Co"));
  Deliver(upper + "/u.zip", kEventCreate);
  Deliver(lower + "/l.zip", kEventCreate);
  auto calls = rec_.WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  for (const Call& c : calls) {
    EXPECT_EQ(c.user_id, c.path == upper + "/u.zip" ? 1 : 2) << c.path;
  }
}

TEST_F(FolderWatcherTest, ClearUserFoldersRemovesOnlyThatCompany) {
  StartFakeWatcher();
  const std::string other = base_ + "/other";
  fs::create_directory(other);
  ASSERT_TRUE(Add(in_, 7, 70));
  ASSERT_TRUE(Add(other, 7, 71));

  Deliver(in_ + "/early.zip", kEventCreate);  // already settling when the folder goes
  watcher_->ClearUserFolders(7, 70);
  EXPECT_TRUE(LogHas("remove watcher from folder: " + in_));
  EXPECT_FALSE(watcher_->IsWatchedFolder(in_));
  // The notifier no longer watches the folder; the other company's folder stays.
  EXPECT_EQ(events_->Watched(), std::set<std::string>{other});

  Deliver(other + "/kept.zip", kEventCreate);
  rec_.WaitCalls(2);
  ASSERT_TRUE(WaitSettled());
  auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(rec_.CallsFor(in_ + "/early.zip").size(), 1u);
  EXPECT_EQ(rec_.CallsFor(other + "/kept.zip").size(), 1u);

  // The folder can be registered again, now by another user.
  EXPECT_TRUE(Add(in_, 8, 80));
}

// A watched folder the notifier reports gone is no longer registered: its owner's claim ends,
// and it can be registered again (by anyone) once it exists again.
TEST_F(FolderWatcherTest, FolderThatGoesAwayIsNoLongerWatched) {
  StartFakeWatcher();
  ASSERT_TRUE(Add(in_, 7, 70));
  Deliver(in_ + "/early.zip", kEventCreate);  // already settling when the folder goes
  const size_t before_gone = LogText().size();
  events_->Gone(in_);
  ASSERT_TRUE(events_->WaitIdle());
  EXPECT_FALSE(watcher_->IsWatchedFolder(in_));
  EXPECT_TRUE(LogNamesFolderSince(before_gone, in_)) << "the log names the folder given up";
  // Files already settling still reach their callback.
  auto calls = rec_.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, in_ + "/early.zip");

  ASSERT_TRUE(Add(in_, 8, 80, "Other"));
  EXPECT_TRUE(events_->IsWatched(in_));
  Deliver(in_ + "/new.zip", kEventCreate);
  calls = rec_.WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].user_id, 8);
}

// A link to a registered folder is that folder: it is held by the same registration (another
// user is refused, the same user takes it over), and the notifier watches it once, under the
// registered text.
TEST_F(FolderWatcherTest, LinkToAWatchedFolderIsNoSecondRegistration) {
  StartFakeWatcher();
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
  EXPECT_EQ(events_->Watched(), std::set<std::string>{in_});

  Deliver(in_ + "/a.zip", kEventCreate);
  rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());
  const auto calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, in_ + "/a.zip");
  EXPECT_EQ(calls[0].company_id, 71);

  watcher_->ClearUserFolders(7, 71);
  EXPECT_FALSE(watcher_->IsWatchedFolder(in_));
  EXPECT_TRUE(events_->Watched().empty());
  EXPECT_TRUE(Add(link, 8, 80, "Other"));
}

// Folders watched by polling: those on a file system whose changes the notifier misses (here
// any folder the test names, as a network share cannot be mounted in a unit test; the real FUSE
// mount is in tests/integration/pipeline/test_polled_folder.py) and those the notifier has no
// room for. The fake notifier shows which folders it was asked to watch.
class PolledFolderTest : public FolderWatcherTest {
 protected:
  static constexpr auto kPoll = 50ms;

  // A started watcher on a fake notifier that takes the folders in `remote` as being on an NFS
  // share.
  void StartPollingWatcher(std::set<std::string> remote, std::chrono::milliseconds poll = kPoll) {
    FolderWatcher::Options options;
    options.settle_time = kSettle;
    options.poll_interval = poll;
    options.new_notifier =
        FakeFolderNotifier::Once(std::make_unique<FakeFolderNotifier>(), &events_);
    options.unreported_changes = [remote](std::string_view folder) -> Result<std::string> {
      return std::string(remote.count(std::string(folder)) > 0 ? "nfs" : "");
    };
    StartWatcher(std::move(options));
  }

  // Registers `folder` and waits until its first listing has been taken: what is there now
  // is never reported, whatever comes after is.
  void AddPolled(const std::string& folder) {
    const uint64_t before = watcher_->PollRounds();
    ASSERT_TRUE(Add(folder));
    ASSERT_TRUE(watcher_->IsPolledFolder(folder));
    ASSERT_TRUE(WaitFor([&] { return watcher_->PollRounds() > before; })) << "never listed";
  }

  [[nodiscard]] static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }
};

// A file copied into a polled folder in several pieces is handed on once, after its last
// piece, as a creation followed by writes; a file that was there before is not; a removal is
// logged only.
TEST_F(PolledFolderTest, NewAndGrowingFilesSettleOnceAndRemovalsAreLogged) {
  // Polls further apart than the settle time, as by default (10 s and 3 s): a file must not be
  // handed on between two polls that each see it grown.
  constexpr auto kSlowPoll = 300ms;
  StartPollingWatcher({in_}, kSlowPoll);
  const std::string before = in_ + "/before.zip";
  Write(before, "there at registration");
  AddPolled(in_);
  // The log says the folder is polled, how often and why (its file system).
  EXPECT_TRUE(OneLineHas(LogText(), in_, "300ms", "nfs"));
  EXPECT_FALSE(events_->IsWatched(in_)) << "the notifier would stay silent on it";

  const std::string grown = in_ + "/grown.zip";
  Write(grown, "chunk 1;");
  for (int i = 2; i <= 12; ++i) {  // every poll sees it grown, for several polls
    std::this_thread::sleep_for(kSlowPoll / 3);
    Write(grown, "chunk " + std::to_string(i) + ";");
  }
  auto calls = rec_.WaitCalls(1);
  ASSERT_TRUE(WaitSettled());
  ASSERT_EQ(rec_.Calls().size(), 1u) << "handed on while growing, or the old file was";
  EXPECT_EQ(calls[0].path, grown);
  EXPECT_EQ(calls[0].first, kEventCreate);
  EXPECT_EQ(calls[0].last, kEventWrite);
  EXPECT_EQ(calls[0].company_id, 70);
  EXPECT_TRUE(LogHas("event: CREATE        \"" + grown + "\""));
  EXPECT_TRUE(LogHas("event: WRITE         \"" + grown + "\""));
  EXPECT_TRUE(
      LogHas("the watch dog made the finally decision after timeout 500ms - " + grown + "\n"));

  fs::remove(grown);
  ASSERT_TRUE(WaitFor([&] { return LogHas("event: REMOVE        \"" + grown + "\""); }));
  EXPECT_EQ(watcher_->PendingCount(), 0u);
  EXPECT_EQ(rec_.Calls().size(), 1u);
  EXPECT_FALSE(LogHas(before + "\"")) << "a file there before registration was reported";
}

// A polled folder that is deleted is no longer registered nor polled, as with the notifier's
// gone folders; saved again, it is polled again.
TEST_F(PolledFolderTest, FolderThatGoesAwayIsNoLongerWatched) {
  StartPollingWatcher({in_});
  AddPolled(in_);
  const size_t before_gone = LogText().size();
  fs::remove_all(in_);
  ASSERT_TRUE(WaitFor([&] { return !watcher_->IsWatchedFolder(in_); }));
  EXPECT_FALSE(watcher_->IsPolledFolder(in_));
  EXPECT_TRUE(LogNamesFolderSince(before_gone, in_)) << "the log names the folder given up";

  fs::create_directory(in_);
  AddPolled(in_);
  Write(in_ + "/again.zip", "x");
  ASSERT_EQ(rec_.WaitCalls(1).size(), 1u);
  EXPECT_EQ(rec_.Calls()[0].path, in_ + "/again.zip");
}

// When the system has no room for another watch the folder is polled instead, and the caller
// sees a success; the folder leaves the poller with its company.
TEST_F(PolledFolderTest, FolderTheSystemHasNoRoomForIsPolled) {
  StartPollingWatcher({});
  events_->RefuseAdd(in_, "inotify_add_watch " + in_ + ": No space left on device", ENOSPC);
  const std::string local = base_ + "/local";
  fs::create_directory(local);
  ASSERT_TRUE(Add(local, 7, 71, "Local"));
  EXPECT_TRUE(events_->IsWatched(local));
  EXPECT_FALSE(watcher_->IsPolledFolder(local));

  AddPolled(in_);
  // The log says the folder is polled, how often and why (the system's refusal).
  EXPECT_TRUE(OneLineHas(LogText(), in_, "50ms", "No space left on device"));
  EXPECT_FALSE(LogHas("watch path:\"" + in_));
  Write(in_ + "/a.zip", "x");
  auto calls = rec_.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, in_ + "/a.zip");

  watcher_->ClearUserFolders(7, 70);
  EXPECT_FALSE(watcher_->IsPolledFolder(in_));
  EXPECT_FALSE(watcher_->IsWatchedFolder(in_));
  EXPECT_TRUE(events_->IsWatched(local)) << "another company's folder went too";
}

// Stop does not wait for the next round: a poller with an hour to go ends at once.
TEST_F(PolledFolderTest, StopEndsPollingPromptly) {
  StartPollingWatcher({in_}, std::chrono::hours(1));
  AddPolled(in_);
  const auto start = std::chrono::steady_clock::now();
  watcher_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The service cannot go on without its watcher, but ending the process is its entry's part:
// the start gives the failure back, logs the notifier's error, and a later start tries again.
TEST(FolderWatcherStartTest, NotifierFailureIsGivenBack) {
  char tmpl[] = "/tmp/folder_watcher_fatal.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  auto store = platform::NewRegistryStore(base + "/registry");
  prefs::Preferences prefs(*store);
  int attempts = 0;
  FolderWatcher::Options options;
  options.new_notifier = [&attempts]() -> Result<std::unique_ptr<platform::FolderNotifier>> {
    if (++attempts == 1) return MakeError("inotify_init1: Too many open files", EMFILE);
    return platform::NewFolderNotifier();
  };
  const std::string log_path = base + "/rpa.log";
  ASSERT_TRUE(Log::Get().OpenFile(log_path).has_value());
  {
    ThreadPool pool(ThreadPool::Fixed("watch", 1, ThreadPool::kUnbounded));
    FolderWatcher watcher(prefs, pool, options);
    Status started = watcher.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, "FATAL: create watch dog failed");
    EXPECT_EQ(started.error().code, EMFILE);
    EXPECT_FALSE(watcher.AddWatchFolder(base, 7, 70, "Acme", "sig", {}).has_value());

    EXPECT_TRUE(watcher.Start().has_value());
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(watcher.AddWatchFolder(base, 7, 70, "Acme", "sig", {}).has_value());
  }
  std::ifstream in(log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("inotify_init1: Too many open files\n"), std::string::npos);
  EXPECT_EQ(ss.str().find("FATAL: create watch dog failed"), std::string::npos);
  fs::remove_all(base);
}

}  // namespace
}  // namespace tally::watch
