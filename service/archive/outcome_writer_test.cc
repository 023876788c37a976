#include "service/archive/outcome_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/model/row_state.h"
#include "tests/support/store_test_support.h"

namespace tally::archive {
namespace {

using namespace std::chrono_literals;
using model::FilesInfo;
using model::RowState;

// One stored archive of `n` extracted files; the test settles them through the writer.
class OutcomeWriterTest : public store::testing::StoreTest {
 protected:
  void Extract(size_t n) {
    archive_.FileName = "/watched/a.zip";
    archive_.UserId = 5;
    archive_.CompanyId = 77;
    model::SetState(archive_, RowState::kArchiveProcessing);
    ASSERT_TRUE(store_.SaveFileInfo(archive_).has_value());
    files_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      files_[i].PathName = "/tmp/.tmp/f" + std::to_string(i) + ".pdf";
      files_[i].Ext = ".pdf";
      model::SetState(files_[i], RowState::kFileExtracted);
    }
    model::SetState(archive_, RowState::kArchiveUnzipped);
    ASSERT_TRUE(store_.SaveExtraction(archive_, files_, "9").has_value());
  }

  store::FileOutcome Uploaded(size_t i) {
    return {files_[i].FileId, files_[i].PathName, model::TextOf(RowState::kFileUploaded), "",
            model::CodeOf(RowState::kFileUploaded)};
  }

  // How many of the archive's files are stored as uploaded.
  size_t StoredUploaded() {
    size_t n = 0;
    const model::FilesInfoList files = store_.FindUploadedFiles(5, archive_.Id, 0, 100).value();
    for (const FilesInfo& f : files.items) {
      if (f.Status == model::CodeOf(RowState::kFileUploaded)) ++n;
    }
    return n;
  }

  FilesInfo StoredArchive() { return store_.FindUserWatchedFiles(5, 0, 10).value().items.at(0); }

  // Waits for `done`; false after 20 s.
  template <typename F>
  static bool Eventually(F done) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (done()) return true;
    }
    return done();
  }

  FilesInfo archive_;
  std::vector<model::UnpackedFile> files_;
};

TEST_F(OutcomeWriterTest, AGroupIsCommittedWhenFullWhenItCompletesAnArchiveOrWhenFlushed) {
  Extract(12);
  OutcomeWriter writer(store_, {.linger = 1h, .group_size = 4});
  // Fewer than a group, and the linger is long: nothing is written yet.
  for (size_t i = 0; i < 3; ++i) writer.Save({Uploaded(i)}, std::nullopt);
  writer.SavePath(archive_.Id, "/backup/a.zip");
  EXPECT_EQ(StoredUploaded(), 0u);
  // The fourth fills the group: all four and the path go in together.
  writer.Save({Uploaded(3)}, std::nullopt);
  ASSERT_TRUE(Eventually([&] { return StoredUploaded() == 4; }));
  EXPECT_EQ(StoredArchive().FileName, "/backup/a.zip");

  // A flush does not wait for the group to fill.
  writer.Save({Uploaded(4), Uploaded(5)}, std::nullopt);
  writer.Flush();
  EXPECT_EQ(StoredUploaded(), 6u);

  // The outcome that completes the archive goes at once, with its summary.
  std::vector<store::FileOutcome> rest;
  for (size_t i = 6; i < 12; ++i) rest.push_back(Uploaded(i));
  FilesInfo summary = archive_;
  model::SetState(summary, RowState::kArchiveSummarised);
  summary.Description = "成功12个";
  summary.FileNumber = 12;
  writer.Save(std::move(rest), summary);
  ASSERT_TRUE(Eventually([&] { return StoredArchive().Description == "成功12个"; }));
  EXPECT_EQ(StoredUploaded(), 12u);
}

TEST_F(OutcomeWriterTest, AGroupWaitsNoLongerThanItsLinger) {
  Extract(1);
  OutcomeWriter writer(store_, {.linger = 20ms, .group_size = 100});
  writer.Save({Uploaded(0)}, std::nullopt);
  EXPECT_TRUE(Eventually([&] { return StoredUploaded() == 1; }));
}

TEST_F(OutcomeWriterTest, StopCommitsWhatWasHandedOverAndLaterResultsAreWrittenDirectly) {
  Extract(2);
  OutcomeWriter writer(store_, {.linger = 1h, .group_size = 100});
  writer.Save({Uploaded(0)}, std::nullopt);
  writer.Stop();
  EXPECT_EQ(StoredUploaded(), 1u);
  writer.Save({Uploaded(1)}, std::nullopt);  // on this thread, at once
  EXPECT_EQ(StoredUploaded(), 2u);
  writer.Flush();  // nothing pending: returns
}

}  // namespace
}  // namespace tally::archive
