// Sending stored files again: the files picked are the ones sent, the outcomes of the others
// count towards the summary written when the last one settles, and each invoice original keeps
// the index it had in its batch.
#include "service/archive/stored_batch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tally::archive {
namespace {

using model::RowState;

model::FilesInfo File(int64_t id, const char* name, const char* ext, RowState state) {
  model::FilesInfo f;
  f.Id = id;
  f.FileName = std::string("/x/.tmp/7_a.zip/") + name;
  f.ExtType = ext;
  f.Status = model::CodeOf(state);
  return f;
}

bool Failed(const model::FilesInfo& f) {
  return f.Status == model::CodeOf(RowState::kFileUploadFailed);
}

TEST(StoredBatchTest, TheSummaryCountsTheFilesSettledBeforeWithThoseSentAgain) {
  // An archive of four files: one uploaded, two failed, one that needed no upload.
  const std::vector<model::FilesInfo> files = {
      File(11, "a.pdf", ".pdf", RowState::kFileUploaded),
      File(12, "notes.txt", ".txt", RowState::kFileNoUpload),
      File(13, "b.ofd", ".ofd", RowState::kFileUploadFailed),
      File(14, "c.xml", ".xml", RowState::kFileUploadFailed),
  };
  struct Case {
    const char* what;
    std::vector<RowState> outcomes;  // of b.ofd and c.xml, sent again
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"both taken", {RowState::kFileUploaded, RowState::kFileUploaded}, "成功3个,无需上传1个"},
      {"one fails again", {RowState::kFileUploaded, RowState::kFileUploadFailed},
       "成功2个,失败1个"},
      {"one still on its way", {RowState::kFileUploaded}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::FilesInfo row;
    row.Id = 7;
    row.FileName = "/w/.backup/a.zip";
    Archive archive({1, 2, "c", "sig"}, row);
    StoredBatch batch(archive, files, Failed);

    ASSERT_EQ(batch.pending().size(), 2u);
    EXPECT_EQ(batch.pending()[0]->Id, 13);
    EXPECT_EQ(batch.pending()[1]->Id, 14);
    // The invoice originals in stored order: a.pdf 1, b.ofd 2, c.xml 3 of 3.
    EXPECT_EQ(batch.total(), 3);
    EXPECT_EQ(batch.IndexOf(files[0]), 1);
    EXPECT_EQ(batch.IndexOf(files[1]), 0);
    EXPECT_EQ(batch.IndexOf(files[2]), 2);
    EXPECT_EQ(batch.IndexOf(files[3]), 3);
    // Nothing unpacked: no file is found.
    EXPECT_FALSE(batch.FoundPath(files[2]).has_value());

    archive.Unpacked("", static_cast<int64_t>(files.size()));
    std::optional<model::FilesInfo> done = archive.Settle(c.outcomes);
    ASSERT_EQ(done.has_value(), c.summary.has_value());
    if (done) {
      EXPECT_EQ(done->Description, *c.summary);
      EXPECT_EQ(done->Status, model::CodeOf(RowState::kArchiveSummarised));
    }
  }
}

}  // namespace
}  // namespace tally::archive
