#include "platform/folder_notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A notifier on a fresh folder, with a thread that collects everything Next delivers.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notifier_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
    if (notifier_) notifier_->Close();
    if (reader_.joinable()) reader_.join();
    fs::remove_all(dir_);
  }

  // Waits until a message satisfies `pred` (or a generous deadline passes).
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& m : messages_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }

  bool WaitEvent(const std::string& path, uint32_t kinds) {
    return WaitFor([&](const FolderMessage& m) {
      return m.type == FolderMessage::Type::kEvent && m.path == path && m.kinds == kinds;
    });
  }

  // The events seen so far, as (path, kinds), in order.
  std::vector<std::pair<std::string, uint32_t>> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& m : messages_) {
      if (m.type == FolderMessage::Type::kEvent) out.emplace_back(m.path, m.kinds);
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<FolderNotifier> notifier_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FolderMessage> messages_;
};

TEST_F(NotifierTest, ReportsEachKindForDirectEntries) {
  ASSERT_TRUE(notifier_->Add(dir_ + "//./"));  // cleaned before use
  const std::string a = dir_ + "/a.zip";
  const std::string b = dir_ + "/b.zip";
  { std::ofstream(a) << "data"; }
  ASSERT_TRUE(WaitEvent(a, kEventWrite));
  ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
  fs::rename(a, b);
  fs::remove(b);
  ASSERT_TRUE(WaitEvent(b, kEventRemove));

  const std::vector<std::pair<std::string, uint32_t>> want = {{a, kEventCreate}, {a, kEventWrite},
                                                              {a, kEventChmod},  {a, kEventRename},
                                                              {b, kEventCreate}, {b, kEventRemove}};
  EXPECT_EQ(Events(), want);
}

TEST_F(NotifierTest, SubFolderContentsAreNotReported) {
  ASSERT_TRUE(notifier_->Add(dir_));
  fs::create_directory(dir_ + "/sub");
  { std::ofstream(dir_ + "/sub/inner.zip") << "x"; }
  { std::ofstream(dir_ + "/marker") << ""; }
  ASSERT_TRUE(WaitEvent(dir_ + "/marker", kEventCreate));
  for (const auto& [path, kinds] : Events()) {
    EXPECT_EQ(path.find("inner.zip"), std::string::npos) << path;
  }
  EXPECT_EQ(Events().front(), std::make_pair(dir_ + "/sub", uint32_t{kEventCreate}));
}

TEST_F(NotifierTest, FileMovedInCountsAsCreated) {
  ASSERT_TRUE(notifier_->Add(dir_));
  char other[] = "/tmp/notifier_src.XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  const std::string src = std::string(other) + "/in.zip";
  { std::ofstream(src) << "zip"; }
  fs::rename(src, dir_ + "/in.zip");
  EXPECT_TRUE(WaitEvent(dir_ + "/in.zip", kEventCreate));
  fs::remove_all(other);
}

TEST_F(NotifierTest, RemovedFolderIsQuiet) {
  ASSERT_TRUE(notifier_->Add(dir_));
  ASSERT_TRUE(notifier_->Remove(dir_));
  EXPECT_FALSE(notifier_->Remove(dir_));  // no longer watched
  { std::ofstream(dir_ + "/late.zip") << "x"; }
  // Watch again and prove the queue is alive: only the new event comes.
  ASSERT_TRUE(notifier_->Add(dir_));
  { std::ofstream(dir_ + "/next.zip") << ""; }
  ASSERT_TRUE(WaitEvent(dir_ + "/next.zip", kEventCreate));
  for (const auto& [path, kinds] : Events()) EXPECT_NE(path, dir_ + "/late.zip");
}

// Two texts for one folder (one through a link) each get the folder's events, and removing
// one leaves the other watched.
TEST_F(NotifierTest, EachTextOfOneFolderGetsItsEvents) {
  const std::string link = dir_ + "-link";
  fs::create_directory_symlink(dir_, link);
  ASSERT_TRUE(notifier_->Add(dir_));
  ASSERT_TRUE(notifier_->Add(link));
  { std::ofstream(dir_ + "/one") << ""; }
  EXPECT_TRUE(WaitEvent(dir_ + "/one", kEventCreate));
  EXPECT_TRUE(WaitEvent(link + "/one", kEventCreate));
  ASSERT_TRUE(notifier_->Remove(link));
  { std::ofstream(dir_ + "/two") << ""; }
  EXPECT_TRUE(WaitEvent(dir_ + "/two", kEventCreate));
  for (const auto& [path, kinds] : Events()) EXPECT_NE(path, link + "/two");
  fs::remove(link);
}

// A watched folder that goes away is reported once and then quiet under its text: neither the
// moved folder's new files nor a new folder made at the old name come as its events. Events of
// another folder, made after, prove that nothing of the old text was still queued.
TEST_F(NotifierTest, FolderMovedAwayOrDeletedIsNoLongerWatched) {
  struct Case {
    const char* name;
    void (*go)(const std::string& folder);
  };
  const Case cases[] = {
      {"moved away", [](const std::string& f) { fs::rename(f, f + "-moved"); }},
      {"deleted", [](const std::string& f) { fs::remove_all(f); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/w" + std::to_string(n);
    const std::string marker = dir_ + "/marker" + std::to_string(n++);
    fs::create_directory(folder);
    fs::create_directory(marker);
    ASSERT_TRUE(notifier_->Add(folder));
    c.go(folder);
    ASSERT_TRUE(WaitFor([&](const FolderMessage& m) {
      return m.type == FolderMessage::Type::kGone && m.path == folder;
    }));
    if (fs::exists(folder + "-moved")) std::ofstream(folder + "-moved/late.zip") << "x";
    fs::create_directory(folder);  // someone else's folder, or a link, could stand here
    { std::ofstream(folder + "/new.zip") << "x"; }
    ASSERT_TRUE(notifier_->Add(marker));
    { std::ofstream(marker + "/m") << ""; }
    ASSERT_TRUE(WaitEvent(marker + "/m", kEventCreate));
    for (const auto& [path, kinds] : Events()) {
      EXPECT_NE(path.rfind(folder, 0), 0u) << path;
    }
    EXPECT_FALSE(notifier_->Remove(folder));  // no longer watched

    // Added again, the folder now at that name is watched.
    ASSERT_TRUE(notifier_->Add(folder));
    { std::ofstream(folder + "/again.zip") << ""; }
    EXPECT_TRUE(WaitEvent(folder + "/again.zip", kEventCreate));
  }
}

TEST_F(NotifierTest, RefusesWhatIsNoFolder) {
  EXPECT_FALSE(notifier_->Add(dir_ + "/missing"));
  { std::ofstream(dir_ + "/file") << ""; }
  EXPECT_FALSE(notifier_->Add(dir_ + "/file"));
}

TEST_F(NotifierTest, CloseEndsAWaitingReader) {
  notifier_->Close();
  reader_.join();
  EXPECT_EQ(messages_.back().type, FolderMessage::Type::kClosed);
  EXPECT_EQ(notifier_->Next().type, FolderMessage::Type::kClosed);
  EXPECT_FALSE(notifier_->Add(dir_));
}

// More events than the kernel queues while nobody reads: the loss is reported as an error,
// and events flow again afterwards.
TEST(NotifierOverflowTest, OverflowIsAnError) {
  char tmpl[] = "/tmp/notifier_overflow.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto n = NewFolderNotifier();
  ASSERT_TRUE(n);
  auto& notifier = *n.value();
  ASSERT_TRUE(notifier.Add(dir));

  int max_queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  int fds[2] = {::open((dir + "/a").c_str(), O_CREAT | O_WRONLY, 0644),
                ::open((dir + "/b").c_str(), O_CREAT | O_WRONLY, 0644)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  // Alternating files, so the kernel cannot merge consecutive equal events.
  for (int i = 0; i < max_queued + 100; ++i) ASSERT_EQ(::write(fds[i % 2], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);

  bool overflow = false;
  for (int i = 0; i < max_queued + 10 && !overflow; ++i) {
    FolderMessage m = notifier.Next();
    ASSERT_NE(m.type, FolderMessage::Type::kClosed);
    if (m.type == FolderMessage::Type::kError) {
      overflow = true;
      EXPECT_NE(m.error.message.find("overflow"), std::string::npos) << m.error.message;
    }
  }
  EXPECT_TRUE(overflow);
  fs::remove(dir + "/a");
  for (;;) {  // the watch still works
    FolderMessage m = notifier.Next();
    if (m.type == FolderMessage::Type::kEvent && m.kinds == kEventRemove) break;
  }
  notifier.Close();
  fs::remove_all(dir);
}

// Local folders have every change reported; a folder that cannot be examined is an error (the
// FUSE case, a bindfs mount, is in tests/integration/pipeline/test_polled_folder.py).
TEST(UnreportedChangesTest, LocalFoldersAreReportedAndMissingOnesAreErrors) {
  char tmpl[] = "/tmp/unreported_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto local = UnreportedChangesFileSystem(dir);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(*local, "");
  auto missing = UnreportedChangesFileSystem(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  fs::remove_all(dir);

  EXPECT_TRUE(IsWatchLimitError(MakeError("inotify_add_watch: No space left on device", ENOSPC)));
  EXPECT_FALSE(IsWatchLimitError(MakeError("inotify_add_watch: Permission denied", EACCES)));
}

}  // namespace
}  // namespace tally::platform
