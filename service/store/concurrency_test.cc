// Many tasks use the store at once: a transaction of 100 inserts, threads updating rows one by
// one, and readers paging. No writer may fail on SQLite's lock, no update may be lost, and no
// reader may see part of an archive's files.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/store_test_support.h"

namespace tally::store::testing {
namespace {

using model::FilesInfo;
using model::UnpackedFile;

using ConcurrencyTest = StoreTest;

constexpr int kUser = 5;
constexpr int kUpdaters = 4;
constexpr int kRowsPerUpdater = 25;
constexpr int kRounds = 2;
constexpr int kArchives = 3;
constexpr int kFilesPerArchive = 100;

std::vector<UnpackedFile> Files(const std::string& prefix, int n) {
  std::vector<UnpackedFile> files(n);
  for (int i = 0; i < n; ++i) {
    files[i].PathName = prefix + std::to_string(i) + ".pdf";
    files[i].Ext = ".pdf";
    files[i].Description = model::TextOf(model::RowState::kFileExtracted);
  }
  return files;
}

TEST_F(ConcurrencyTest, WritersQueueAndNothingIsLost) {
  // The rows the updaters work on: children of one archive.
  FilesInfo base{.FileName = "/w/base.zip", .UserId = kUser, .CompanyId = 1};
  ASSERT_TRUE(store_.SaveFileInfo(base).has_value());
  std::vector<UnpackedFile> targets = Files("/x/base-", kUpdaters * kRowsPerUpdater);
  ASSERT_TRUE(store_.SaveExtraction(base, targets, "").has_value());

  std::mutex errors_mu;
  std::vector<std::string> errors;
  auto record = [&](const std::string& what, const Error& e) {
    std::lock_guard<std::mutex> lock(errors_mu);
    errors.push_back(what + ": " + e.message);
  };
  std::atomic<int> writers_left{kUpdaters + 1};
  std::vector<int64_t> archive_ids(kArchives, 0);

  std::vector<std::thread> threads;
  // One task stores archives of 100 files, each in one transaction.
  threads.emplace_back([&] {
    for (int a = 0; a < kArchives; ++a) {
      FilesInfo archive{
          .FileName = "/w/a" + std::to_string(a) + ".zip", .UserId = kUser, .CompanyId = 1};
      if (Result<int64_t> id = store_.SaveFileInfo(archive); !id) {
        record("SaveFileInfo", id.error());
        continue;
      }
      std::vector<UnpackedFile> files = Files("/x/a" + std::to_string(a) + "-", kFilesPerArchive);
      if (Status s = store_.SaveExtraction(archive, files, ""); !s) {
        record("SaveExtraction", s.error());
      }
      archive_ids[a] = archive.Id;
    }
    --writers_left;
  });
  // Updaters: each owns a slice of rows and writes them one by one, round after round.
  for (int u = 0; u < kUpdaters; ++u) {
    threads.emplace_back([&, u] {
      for (int round = 0; round < kRounds; ++round) {
        for (int r = 0; r < kRowsPerUpdater; ++r) {
          const UnpackedFile& row = targets[u * kRowsPerUpdater + r];
          std::string text = "u" + std::to_string(u) + "-round" + std::to_string(round);
          // Outcomes saved at the same moment by several threads share one transaction.
          Status s = store_.SaveOutcomes({{row.FileId, row.PathName, text, "url-" + text,
                                           round + 2}});
          if (!s) record("SaveOutcomes", s.error());
        }
      }
      --writers_left;
    });
  }
  // Readers page through archives and files until the writers are done; an archive's files
  // appear all at once or not at all.
  std::atomic<int> pages_read{0};
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      while (writers_left.load() > 0) {
        Result<model::FilesInfoList> archives = store_.FindUserWatchedFiles(kUser, 0, 10);
        if (!archives) {
          record("FindUserWatchedFiles", archives.error());
          continue;
        }
        for (const FilesInfo& a : archives->items) {
          if (a.Id == base.Id) continue;
          Result<model::FilesInfoList> files = store_.FindUploadedFiles(kUser, a.Id, 0, 500);
          if (!files) {
            record("FindUploadedFiles", files.error());
          } else if (!files->items.empty() && files->items.size() != kFilesPerArchive) {
            record("FindUploadedFiles", MakeError("saw " + std::to_string(files->items.size()) +
                                                  " files of archive " + std::to_string(a.Id)));
          }
          ++pages_read;
        }
        if (Result<int64_t> n = store_.FindUserWatchedFilesNumber(kUser); !n) {
          record("FindUserWatchedFilesNumber", n.error());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(errors.empty()) << errors.size() << " failures, first: " << errors.front();
  EXPECT_FALSE(log_.Has("database is locked"));
  EXPECT_GT(pages_read.load(), 0);

  // Every update of the last round is there.
  std::vector<FilesInfo> rows = store_.FindUploadedFiles(kUser, base.Id, 0, 500).value().items;
  ASSERT_EQ(rows.size(), static_cast<size_t>(kUpdaters * kRowsPerUpdater));
  for (const FilesInfo& row : rows) {
    // PathName ".../base-<i>.pdf" names the row; its slice gives the updater.
    size_t dash = row.FileName.rfind('-');
    int index = std::stoi(row.FileName.substr(dash + 1));
    std::string expected =
        "u" + std::to_string(index / kRowsPerUpdater) + "-round" + std::to_string(kRounds - 1);
    EXPECT_EQ(row.Description, expected) << row.FileName;
    EXPECT_EQ(row.Url, "url-" + expected);
    EXPECT_EQ(row.Status, kRounds + 1);
  }
  for (int64_t id : archive_ids) {
    EXPECT_EQ(store_.FindUploadedFiles(kUser, id, 0, 500).value().items.size(),
              static_cast<size_t>(kFilesPerArchive));
  }
}

}  // namespace
}  // namespace tally::store::testing
