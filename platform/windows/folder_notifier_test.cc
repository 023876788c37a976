/*
 * Tests the folder notifier on a real temporary folder. Each test gets a fresh folder and a
 * notifier, and a reader thread blocks in Next, appending every message to a shared list under a
 * mutex and waking any waiters, until a closed message ends it. Tests change the folder with
 * std::filesystem, wait up to ten seconds for a matching message, then check the collected events.
 * The last test checks the unreported-changes probe and the watch-limit error test.
 */
#include "platform/folder_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/path_rules.h"
#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A number from std::random_device in the name keeps tests and runs from sharing a folder, and the
// folder is created here, so callers get one that exists and is empty.
fs::path FreshDir(const std::string& prefix) {
  fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  return dir;
}

// A notifier on a fresh folder, with a thread that collects everything Next delivers.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshDir("notifier_test.");
    dir_text_ = CleanPath(win::Utf8(dir_.wstring()));
    auto n = NewFolderNotifier();
    ASSERT_TRUE(n) << n.error().message;
    notifier_ = std::move(n.value());
    reader_ = std::thread([this] {
      for (;;) {
        FolderMessage m = notifier_->Next();
        std::lock_guard<std::mutex> lock(mu_);
        messages_.push_back(m);
        cv_.notify_all();
        if (m.type == FolderMessage::Type::kClosed) return;
      }
    });
  }

  void TearDown() override {
    // Close comes first: the reader thread leaves its loop only on a closed message, so joining
    // before it would hang.
    if (notifier_) notifier_->Close();
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string In(const std::string& name) const { return dir_text_ + "\\" + name; }

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate scans the whole list on each wake-up, so a message that arrived before WaitFor
    // was called still counts; false means ten seconds passed with no match.
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& m : messages_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }

  bool WaitEvent(const std::string& path, uint32_t kinds) {
    return WaitFor([&](const FolderMessage& m) {
      // kinds must be equal, not merely contain the bit, so a message carrying two kinds at once
      // does not match.
      return m.type == FolderMessage::Type::kEvent && m.path == path && m.kinds == kinds;
    });
  }

  std::vector<std::pair<std::string, uint32_t>> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& m : messages_) {
      if (m.type == FolderMessage::Type::kEvent) out.emplace_back(m.path, m.kinds);
    }
    return out;
  }

  fs::path dir_;
  std::string dir_text_;
  std::unique_ptr<FolderNotifier> notifier_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FolderMessage> messages_;
};

// The kinds the watcher's settle timers depend on: an entry appears, its content grows in
// several writes, it is renamed (old name) and the new name appears, and it is deleted.
TEST_F(NotifierTest, FileWrittenInPiecesRenamedAndRemoved) {
  // The trailing slashes and dot must be cleaned away, or events would not carry the paths that In
  // builds.
  ASSERT_TRUE(notifier_->Add(dir_text_ + "//.\\"));  // cleaned before use
  const std::string a = In("a.zip");
  const std::string b = In("b.zip");
  {
    std::ofstream out(dir_ / "a.zip", std::ios::binary);
    // This wait happens while the stream is still open, so creation must be reported before any
    // content is written.
    ASSERT_TRUE(WaitEvent(a, kEventCreate));
    for (int i = 0; i < 3; ++i) {
      out << std::string(4096, 'x') << std::flush;
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(WaitEvent(a, kEventWrite));
  fs::rename(dir_ / "a.zip", dir_ / "b.zip");
  ASSERT_TRUE(WaitEvent(b, kEventCreate));
  fs::remove(dir_ / "b.zip");
  ASSERT_TRUE(WaitEvent(b, kEventRemove));

  // In order: creation, writes (the system may merge them), the rename as the old name's
  // rename and the new name's creation, then the removal.
  std::vector<std::pair<std::string, uint32_t>> got = Events();
  std::vector<std::pair<std::string, uint32_t>> merged;
  for (const auto& e : got) {
    // Runs of equal events collapse, e.g. three (a, write) entries in a row become one, so the
    // result does not depend on how many writes the system reported.
    if (merged.empty() || merged.back() != e) merged.push_back(e);
  }
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {a, kEventCreate}, {a, kEventWrite}, {a, kEventRename}, {b, kEventCreate}, {b, kEventRemove}};
  EXPECT_EQ(merged, want);
}

TEST_F(NotifierTest, FileMovedInCountsAsCreated) {
  ASSERT_TRUE(notifier_->Add(dir_text_));
  fs::path other = FreshDir("notifier_src.");
  { std::ofstream(other / "in.zip") << "zip"; }
  fs::rename(other / "in.zip", dir_ / "in.zip");
  EXPECT_TRUE(WaitEvent(In("in.zip"), kEventCreate));
  fs::remove_all(other);
}

TEST_F(NotifierTest, SubFolderContentsAreNotReported) {
  ASSERT_TRUE(notifier_->Add(dir_text_));
  fs::create_directory(dir_ / "sub");
  { std::ofstream(dir_ / "sub" / "inner.zip") << "x"; }
  { std::ofstream(dir_ / "marker") << ""; }
  // marker is created last and serves as a fence: with events delivered in order, any event for
  // inner.zip would already be in the list once marker's creation is seen.
  ASSERT_TRUE(WaitEvent(In("marker"), kEventCreate));
  for (const auto& [path, kinds] : Events()) {
    EXPECT_EQ(path.find("inner.zip"), std::string::npos) << path;
  }
}

TEST_F(NotifierTest, RemovedFolderIsQuietAndCaseDoesNotMatter) {
  ASSERT_TRUE(notifier_->Add(dir_text_));
  std::string upper = dir_text_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The two names differ only in letter case, and Add accepts the second as the folder already
  // watched; one Remove then ends the single watch.
  ASSERT_TRUE(notifier_->Add(upper));  // the same folder: already watched
  ASSERT_TRUE(notifier_->Remove(upper));
  EXPECT_FALSE(notifier_->Remove(dir_text_));  // no longer watched
  { std::ofstream(dir_ / "late.zip") << "x"; }
  // late.zip was written while the folder was unwatched; watching again must not report it, which
  // the check after next.zip's creation confirms.
  ASSERT_TRUE(notifier_->Add(dir_text_));
  { std::ofstream(dir_ / "next.zip") << ""; }
  ASSERT_TRUE(WaitEvent(In("next.zip"), kEventCreate));
  for (const auto& [path, kinds] : Events()) EXPECT_NE(path, In("late.zip"));
}

TEST_F(NotifierTest, RefusesWhatIsNoFolder) {
  EXPECT_FALSE(notifier_->Add(In("missing")));
  { std::ofstream(dir_ / "file") << ""; }
  EXPECT_FALSE(notifier_->Add(In("file")));
}

TEST_F(NotifierTest, CloseEndsAWaitingReader) {
  ASSERT_TRUE(notifier_->Add(dir_text_));
  notifier_->Close();
  // After the join, messages_ can be read without the lock, and TearDown finds no thread to join.
  reader_.join();
  EXPECT_EQ(messages_.back().type, FolderMessage::Type::kClosed);
  EXPECT_EQ(notifier_->Next().type, FolderMessage::Type::kClosed);
  EXPECT_FALSE(notifier_->Add(dir_text_));
}

// A folder on a local drive has its changes reported; no error means the system ran out of
// watches, as it keeps no count of them.
TEST(UnreportedChangesTest, LocalDriveIsReported) {
  const fs::path dir = FreshDir("unreported_test.");
  auto local = UnreportedChangesFileSystem(win::Utf8(dir.wstring()));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(*local, "");
  fs::remove_all(dir);
  // ERROR_NOT_ENOUGH_QUOTA must not count as running out of watches.
  EXPECT_FALSE(IsWatchLimitError(MakeError("no room", ERROR_NOT_ENOUGH_QUOTA)));
}

}  // namespace
}  // namespace tally::platform
