#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/json/writer.h"
#include "service/store/statement.h"
#include "tests/support/store_test_support.h"

namespace tally::store::testing {
namespace {

using model::FilesInfo;
using model::UnpackedFile;

using FileStatementsTest = StoreTest;

FilesInfo Archive(int64_t user, std::string path) {
  return FilesInfo{.FileName = std::move(path),
                   .Size = 2048,
                   .FileTime = Timestamp::ParseDbText("2024-03-05 14:07:09.5+08:00"),
                   .ExtType = ".zip",
                   .UserId = user,
                   .CompanyId = 77,
                   .Description = model::TextOf(model::RowState::kArchiveProcessing),
                   .Sum = "ABCDEF",
                   .CompanyName = "测试公司"};
}

std::vector<UnpackedFile> Extracted(std::initializer_list<const char*> names) {
  std::vector<UnpackedFile> files;
  for (const char* name : names) {
    files.push_back(UnpackedFile{.Size = 10,
                                 .PathName = std::string("/tmp/.tmp/") + name,
                                 .Ext = ".pdf",
                                 .ModifiedAt = Timestamp::ParseDbText("2023-12-31 23:59:58+08:00"),
                                 .Description = model::TextOf(model::RowState::kFileExtracted)});
  }
  return files;
}

std::string Json(const model::FilesInfoList& list) {
  json::Writer w;
  list.ToJson(w);
  return w.Take();
}

// The number of archives is remembered per connection while the file is unchanged: every
// change, made on the connection that counted, through another handle on the same file, or to
// rows that do not count, shows at the next count, and a count asked again gives the same.
TEST_F(FileStatementsTest, ArchiveCountFollowsEveryChangeOfTheFile) {
  Store other = NewStore();
  ASSERT_TRUE(other.CreateLocalUserDB(DbPath()).has_value());
  FilesInfo first = Archive(5, "/watched/first.zip");
  auto save = [](Store& store, FilesInfo f) { ASSERT_TRUE(store.SaveFileInfo(f).has_value()); };
  auto exec = [](Store& store, const char* sql) {
    Status s = store.SharedHandle()->Exec(sql);
    ASSERT_TRUE(s.has_value()) << s.error().message;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int64_t user5, user6;
  };
  const std::vector<Step> steps = {
      {"nothing stored", [] {}, 0, 0},
      {"saved here", [&] { ASSERT_TRUE(store_.SaveFileInfo(first).has_value()); }, 1, 0},
      {"saved through another handle", [&] { save(other, Archive(5, "/watched/b.zip")); }, 2, 0},
      {"another user's, through another handle", [&] { save(other, Archive(6, "/w/c.zip")); }, 2,
       1},
      {"extracted files are no archives",
       [&] {
         std::vector<UnpackedFile> files = Extracted({"a.pdf", "b.pdf"});
         ASSERT_TRUE(store_.SaveExtraction(first, files, "").has_value());
       },
       2, 1},
      {"deleted through another handle",
       [&] { exec(other, "DELETE FROM filesinfo WHERE file_name = '/watched/b.zip'"); }, 1, 1},
      {"moved to the other user here",
       [&] { exec(store_, "UPDATE filesinfo SET user_id = 6 WHERE zip_file_id = 0"); }, 0, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Each asked twice in a row: the second answer is the remembered one.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(store_.FindUserWatchedFilesNumber(5).value_or(-1), step.user5);
    }
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(store_.FindUserWatchedFilesNumber(6).value_or(-1), step.user6);
    }
    EXPECT_EQ(other.FindUserWatchedFilesNumber(5).value_or(-1), step.user5);
    // The next change meets a connection that remembers user 5's count.
    EXPECT_EQ(store_.FindUserWatchedFilesNumber(5).value_or(-1), step.user5);
  }
}

TEST_F(FileStatementsTest, ArchiveAndItsExtractedFilesFormATree) {
  FilesInfo archive = Archive(5, "/watched/a.zip");
  ASSERT_EQ(store_.SaveFileInfo(archive).value_or(-1), 1);
  EXPECT_EQ(archive.Id, 1);
  std::vector<UnpackedFile> files = Extracted({"a.pdf", "b.pdf", "c.pdf"});
  ASSERT_TRUE(store_.SaveExtraction(archive, files, "").has_value());
  EXPECT_EQ(files[0].FileId, 2);
  EXPECT_EQ(files[1].FileId, 3);
  EXPECT_EQ(files[2].FileId, 4);
  EXPECT_TRUE(log_.Has("Inserted-file info = {FileId:2 Size:10 PathName:/tmp/.tmp/a.pdf "));
  EXPECT_TRUE(log_.Has(", company name=测试公司"));
  EXPECT_TRUE(log_.Has("saved unzip files 3 info into database"));

  FilesInfo stored = store_.FindUserWatchedFiles(5, 0, 10).value().items.at(0);
  EXPECT_EQ(stored.Id, 1);
  EXPECT_EQ(stored.FileName, "/watched/a.zip");
  EXPECT_EQ(stored.ExtType, ".zip");
  EXPECT_EQ(stored.Size, 2048);
  EXPECT_EQ(stored.CompanyId, 77);
  EXPECT_EQ(stored.CompanyName, "测试公司");
  EXPECT_EQ(stored.Description, "处理中");
  EXPECT_FALSE(stored.UploadedTime.IsZero());  // the extraction's outcome is stored with its time
  // Not selected by the archive page.
  EXPECT_EQ(stored.UserId, 0);
  EXPECT_TRUE(stored.FileTime.IsZero());
  EXPECT_EQ(stored.Sum, "");

  std::vector<FilesInfo> children = store_.FindUploadedFiles(5, 1, 0, 10).value().items;
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].FileName, "/tmp/.tmp/c.pdf");  // newest first
  EXPECT_EQ(children[2].FileName, "/tmp/.tmp/a.pdf");
  for (const FilesInfo& child : children) {
    EXPECT_EQ(child.Id, 0);  // not selected
    EXPECT_EQ(child.UserId, 5);
    EXPECT_EQ(child.CompanyId, 77);
    EXPECT_EQ(child.CompanyName, "测试公司");
    EXPECT_EQ(child.Description, "已解压");
    EXPECT_EQ(child.ExtType, ".pdf");
    EXPECT_FALSE(child.UploadedTime.IsZero());  // set to the insert time
  }
  EXPECT_TRUE(log_.Has("user id = 5 --> zip files: []model.FilesInfo{model.FilesInfo{Id:0, "));

  // The tree as the table holds it: zip_file_id links each file to its archive.
  std::shared_ptr<Database> db = store_.SharedHandle();
  Result<Lease> lease = db->Read();
  ASSERT_TRUE(lease.has_value());
  Result<Statement> st = Statement::Prepare(
      lease->get(), "SELECT zip_file_id, file_time, file_sum FROM filesinfo ORDER BY id");
  ASSERT_TRUE(st.has_value());
  std::vector<std::tuple<int64_t, Timestamp, std::string>> rows;
  while (st->Step().value_or(false)) {
    RowReader r(*st);
    std::tuple<int64_t, Timestamp, std::string> row;
    r.Int(0, std::get<0>(row));
    r.Time(1, std::get<1>(row));
    r.Text(2, std::get<2>(row));
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::get<0>(rows[0]), 0);
  EXPECT_EQ(std::get<1>(rows[0]), archive.FileTime);
  EXPECT_EQ(std::get<2>(rows[0]), "ABCDEF");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(std::get<0>(rows[i]), 1);
    EXPECT_EQ(std::get<1>(rows[i]), files[0].ModifiedAt);
  }
}

TEST_F(FileStatementsTest, FailingInsertLeavesNoRowOfTheArchive) {
  FilesInfo archive = Archive(5, "/watched/a.zip");
  ASSERT_TRUE(store_.SaveFileInfo(archive).has_value());
  Exec(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON filesinfo "
      "WHEN NEW.file_name = '/tmp/.tmp/b.pdf' BEGIN SELECT RAISE(ABORT, 'disk said no'); END");
  std::vector<UnpackedFile> files = Extracted({"a.pdf", "b.pdf", "c.pdf"});
  Status s = store_.SaveExtraction(archive, files, "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "disk said no");
  EXPECT_TRUE(log_.Has("sql command failed! error: disk said no"));
  EXPECT_TRUE(store_.FindUploadedFiles(5, archive.Id, 0, 100).value().items.empty());
  // The rolled-back ids must not be used: a later archive gets them again.
  for (const UnpackedFile& f : files) EXPECT_EQ(f.FileId, 0) << f.PathName;

  // The connection went back to the pool clean: the next archive is stored whole.
  FilesInfo next = Archive(5, "/watched/b.zip");
  ASSERT_TRUE(store_.SaveFileInfo(next).has_value());
  std::vector<UnpackedFile> good = Extracted({"x.pdf", "y.pdf"});
  ASSERT_TRUE(store_.SaveExtraction(next, good, "").has_value());
  EXPECT_EQ(store_.FindUploadedFiles(5, next.Id, 0, 100).value().items.size(), 2u);

  std::vector<UnpackedFile> none;
  ASSERT_TRUE(store_.SaveExtraction(next, none, "").has_value());
  EXPECT_TRUE(log_.Has("saved unzip files 0 info into database"));
}

TEST_F(FileStatementsTest, PagesAreNewestFirstAndPerUser) {
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
      "INSERT INTO filesinfo(create_time, file_name, size, user_id, company_id, upload_time) "
      "SELECT '', 'archive-' || i, i, 5, 1, '' FROM n");
  Exec(
      "INSERT INTO filesinfo(create_time, file_name, size, user_id, company_id, upload_time) "
      "VALUES ('', 'someone else', 1, 6, 1, '')");
  Exec(
      "INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, user_id, company_id, "
      "upload_time) VALUES ('', 3, 'child', 1, 5, 1, '')");

  EXPECT_EQ(store_.FindUserWatchedFilesNumber(5).value_or(-1), 25);
  EXPECT_EQ(store_.FindUserWatchedFilesNumber(404).value_or(-1), 0);

  struct Case {
    int64_t offset, limit;
    std::vector<int64_t> ids;
  };
  for (const Case& c :
       {Case{10, 10, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6}}, Case{20, 10, {5, 4, 3, 2, 1}},
        Case{0, 3, {25, 24, 23}}, Case{30, 10, {}}}) {
    SCOPED_TRACE(c.offset);
    std::vector<int64_t> ids;
    model::FilesInfoList page = store_.FindUserWatchedFiles(5, c.offset, c.limit).value();
    for (const FilesInfo& f : page.items) ids.push_back(f.Id);
    EXPECT_EQ(ids, c.ids);
  }

  // Empty pages: the archive list is null, a file list is [].
  EXPECT_EQ(Json(store_.FindUserWatchedFiles(404, 0, 10).value()), "null");
  EXPECT_EQ(Json(store_.FindUploadedFiles(5, 999, 0, 10).value()), "[]");
  // Another user's archive gives nothing either.
  EXPECT_EQ(Json(store_.FindUploadedFiles(6, 3, 0, 10).value()), "[]");
}

// Pages far from the newest archive are read from the oldest end when that end is nearer:
// every page, in every state of the file, is the slice of the whole newest-first list that the
// plain query gives, byte for byte. Another user's archives and extracted files lie between
// the user's archives, and the second round follows a change made through another handle, which
// a remembered count must not hide.
TEST_F(FileStatementsTest, DeepPagesAreTheSameAsThePlainQuery) {
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6315) "
      "INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, user_id, company_id, "
      "company_name, url, upload_time, description, file_number, status) "
      "SELECT '2024-03-05 14:07:09+08:00', CASE WHEN i % 3 = 2 THEN i - 1 ELSE 0 END, "
      "'archive-' || i, i, CASE WHEN i % 3 = 1 THEN 6 ELSE 5 END, 77, '公司' || (i % 7), "
      "'https://u/' || i, '2024-03-05 14:07:10+08:00', '成功' || (i % 5) || '个', i % 4, i % 3 "
      "FROM n");
  Store other = NewStore();
  ASSERT_TRUE(other.CreateLocalUserDB(DbPath()).has_value());

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"first", 0, 10},
      {"deep but nearer the newest", 1000, 10},
      {"middle, nearer the oldest", 1060, 10},
      {"last full page", 2090, 10},
      {"partial last page", 2100, 10},
      {"large partial last page", 1800, 500},
      {"large page across the middle", 1200, 500},
      {"one row from the end", 2104, 1},
      {"just past the end", 2105, 10},
      {"far past the end", 5000, 10},
      {"beyond every possible row", kMax, 10},
  };
  for (int64_t total : {2105, 2106}) {
    if (total == 2106) {
      FilesInfo newest = Archive(5, "/watched/newest.zip");
      ASSERT_TRUE(other.SaveFileInfo(newest).has_value());
    }
    model::FilesInfoList all = store_.FindUserWatchedFiles(5, 0, kMax).value();
    ASSERT_EQ(static_cast<int64_t>(all.items.size()), total);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(total) + " archives");
      model::FilesInfoList want{.null_when_empty = true};
      for (int64_t i = c.offset; i < total && i - c.offset < c.limit; ++i) {
        want.items.push_back(all.items[static_cast<size_t>(i)]);
      }
      // Twice: the second meets the count remembered by the first.
      for (int round = 0; round < 2; ++round) {
        Result<model::FilesInfoList> got = store_.FindUserWatchedFiles(5, c.offset, c.limit);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(Json(*got), Json(want));
      }
    }
  }
}

TEST_F(FileStatementsTest, ListedArchiveJsonHasZeroCountersAndNoDigest) {
  FilesInfo archive = Archive(5, "/watched/a.zip");
  ASSERT_TRUE(store_.SaveFileInfo(archive).has_value());
  std::string text = Json(store_.FindUserWatchedFiles(5, 0, 10).value());
  EXPECT_NE(text.find("\"jobs_done\":0,\"jobs_failed\":0,\"jobs_ignored\":0}]"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("file_sum"), std::string::npos) << text;
  EXPECT_EQ(text.find("ABCDEF"), std::string::npos) << text;
}

TEST_F(FileStatementsTest, UpdatesChangeTheirColumns) {
  FilesInfo archive = Archive(5, "/watched/a.zip");
  ASSERT_TRUE(store_.SaveFileInfo(archive).has_value());
  std::vector<UnpackedFile> files = Extracted({"a.pdf"});
  ASSERT_TRUE(store_.SaveExtraction(archive, files, "").has_value());

  ASSERT_TRUE(store_
                  .SaveOutcomes({{files[0].FileId, "/tmp/.tmp/a2.pdf", "上传成功",
                                  "https://files/a2", model::CodeOf(model::RowState::kFileUploaded)}})
                  .has_value());
  FilesInfo child = store_.FindUploadedFiles(5, archive.Id, 0, 10).value().items.at(0);
  EXPECT_EQ(child.FileName, "/tmp/.tmp/a2.pdf");
  EXPECT_EQ(child.Description, "上传成功");
  EXPECT_EQ(child.Url, "https://files/a2");
  EXPECT_FALSE(child.UploadedTime.IsZero());  // stored at the outcome
  EXPECT_EQ(child.Status, 2);

  archive.Description = "成功1个";
  archive.Url = "";
  archive.FileNumber = 1;
  archive.Status = model::CodeOf(model::RowState::kArchiveSummarised);
  ASSERT_TRUE(store_.SaveFileProcessedResult(archive).has_value());
  ASSERT_TRUE(store_.UpdateFileProcessedPathName(archive.Id, "/backup/2024 a.zip").has_value());
  FilesInfo stored = store_.FindUserWatchedFiles(5, 0, 10).value().items.at(0);
  EXPECT_EQ(stored.Description, "成功1个");
  EXPECT_EQ(stored.FileNumber, 1);
  EXPECT_EQ(stored.Status, 1);
  EXPECT_EQ(stored.FileName, "/backup/2024 a.zip");
  EXPECT_FALSE(stored.UploadedTime.IsZero());

  // An id that names no row changes nothing and is no error.
  EXPECT_TRUE(store_.UpdateFileProcessedPathName(12345, "/nowhere").has_value());
}

TEST_F(FileStatementsTest, FailingUpdatesLogUnderTheirNames) {
  FilesInfo archive = Archive(5, "/watched/a.zip");
  ASSERT_TRUE(store_.SaveFileInfo(archive).has_value());
  Exec(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON filesinfo "
      "BEGIN SELECT RAISE(ABORT, 'read-only today'); END");
  EXPECT_FALSE(store_.UpdateFileProcessedPathName(archive.Id, "/b").has_value());
  EXPECT_FALSE(store_.SaveOutcomes({{archive.Id, "/b", "d", "u", 2}}).has_value());
  EXPECT_FALSE(store_.SaveFileProcessedResult(archive).has_value());
  for (const char* line : {"UpdateFileProcessedPathName error: read-only today",
                           "update file description failed! error: read-only today",
                           "SaveFileProcessedResult error: read-only today"}) {
    EXPECT_TRUE(log_.Has(line)) << line;
  }
}

// A negative id is refused before the database is touched: a store without any database
// answers with the id's error, not with the missing database.
TEST(FileStatementsWithoutDatabase, NegativeIdsAreRefusedFirst) {
  TempDir dir;
  LogCapture log(dir.path());
  Store store = StoreTest::NewStore();
  FilesInfo record;
  record.Id = -1;
  std::vector<Error> errors = {
      store.UpdateFileProcessedPathName(-1, "/p").error(),
      store.SaveOutcomes({{-1, "/p", "d", "u", 2}}).error(),
      store.SaveFileProcessedResult(record).error(),
      store.FindUploadedFiles(5, -1, 0, 10).error(),
  };
  for (const Error& e : errors) {
    EXPECT_EQ(e.message, "cannot find the file info record in database, fileid =-1");
  }
  EXPECT_TRUE(log.Has("cannot find the file info record in database, fileid = -1"));
}

TEST_F(FileStatementsTest, UnfinishedArchivesComeWithTheirFilesAndBatch) {
  // One archive per state an archive can be in when the service stops.
  struct Case {
    const char* path;
    int64_t status;
    bool unfinished;
  };
  const Case cases[] = {
      {"/w/processing.zip", model::CodeOf(model::RowState::kArchiveProcessing), true},
      {"/w/unzipped.zip", model::CodeOf(model::RowState::kArchiveUnzipped), true},
      {"/w/empty.zip", model::CodeOf(model::RowState::kArchiveUnzipped), false},
      {"/w/summarised.zip", model::CodeOf(model::RowState::kArchiveSummarised), false},
      {"/w/broken.zip", model::CodeOf(model::RowState::kArchiveUnzipFailed), false},
  };
  for (const Case& c : cases) {
    FilesInfo archive = Archive(5, c.path);
    archive.Status = c.status;
    const bool empty = std::string(c.path) == "/w/empty.zip";
    archive.FileNumber = empty ? 0 : 2;
    ASSERT_TRUE(store_.SaveFileInfo(archive).has_value());
    std::vector<UnpackedFile> files =
        empty ? std::vector<UnpackedFile>{} : Extracted({"x.pdf", "y.pdf"});
    ASSERT_TRUE(store_.SaveExtraction(archive, files, "").has_value());
    ASSERT_TRUE(store_.SaveArchiveBatch(archive.Id, std::string("B-") + c.path).has_value());
  }
  Result<std::vector<StoredArchive>> found = store_.FindUnfinishedArchives();
  ASSERT_TRUE(found.has_value()) << found.error().message;
  std::vector<std::string> expected, got;
  for (const Case& c : cases) {
    if (c.unfinished) expected.push_back(c.path);
  }
  for (const StoredArchive& u : *found) got.push_back(u.archive.FileName);
  ASSERT_EQ(got, expected);
  EXPECT_EQ((*found)[0].batch_no, "B-/w/processing.zip");
  EXPECT_EQ((*found)[1].archive.FileName, "/w/unzipped.zip");
  ASSERT_EQ((*found)[1].files.size(), 2u);
  EXPECT_EQ((*found)[1].files[0].FileName, "/tmp/.tmp/x.pdf");
  EXPECT_EQ((*found)[1].files[1].FileName, "/tmp/.tmp/y.pdf");
  EXPECT_EQ((*found)[1].files[0].ZipFileId, (*found)[1].archive.Id);

  // Only a summarised archive of the same company and digest counts as done.
  EXPECT_TRUE(store_.HasSummarisedArchive(77, "ABCDEF").value());
  EXPECT_FALSE(store_.HasSummarisedArchive(78, "ABCDEF").value());
  EXPECT_FALSE(store_.HasSummarisedArchive(77, "ABCDEG").value());
}

// The retry of failed files: the user's archive is read with its files and batch, and its
// failed files are queued again all or nothing.
TEST_F(FileStatementsTest, FailedFilesOfASummarisedArchiveAreReopenedAllOrNothing) {
  FilesInfo archive = Archive(5, "/w/.backup/done.zip");
  archive.FileNumber = 3;
  ASSERT_TRUE(store_.SaveFileInfo(archive).has_value());
  std::vector<UnpackedFile> files = Extracted({"ok.pdf", "bad.pdf", "worse.pdf"});
  ASSERT_TRUE(store_.SaveExtraction(archive, files, "B-7").has_value());
  auto settle = [&](const UnpackedFile& f, model::RowState state) {
    return FileOutcome{f.FileId, f.PathName, model::TextOf(state), "", model::CodeOf(state)};
  };
  model::SetState(archive, model::RowState::kArchiveSummarised);
  archive.Description = "成功1个,失败2个";
  ASSERT_TRUE(store_
                  .SaveOutcomes({settle(files[0], model::RowState::kFileUploaded),
                                 settle(files[1], model::RowState::kFileUploadFailed),
                                 settle(files[2], model::RowState::kFileUploadFailed)},
                                &archive)
                  .has_value());

  // Only the user's own archive is found, with its files in stored order and its batch.
  EXPECT_FALSE(store_.FindArchive(6, archive.Id).value().has_value());
  EXPECT_FALSE(store_.FindArchive(5, files[0].FileId).value().has_value());  // a file, no archive
  std::optional<StoredArchive> found = store_.FindArchive(5, archive.Id).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->archive.Description, "成功1个,失败2个");
  EXPECT_EQ(found->batch_no, "B-7");
  ASSERT_EQ(found->files.size(), 3u);
  EXPECT_EQ(found->files[1].FileName, "/tmp/.tmp/bad.pdf");
  EXPECT_EQ(found->files[1].Status, model::CodeOf(model::RowState::kFileUploadFailed));

  auto states = [&] {
    std::vector<int64_t> out;
    std::optional<StoredArchive> now = store_.FindArchive(5, archive.Id).value();
    out.push_back(now->archive.Status);
    for (const FilesInfo& f : now->files) out.push_back(f.Status);
    return out;
  };
  const std::vector<int64_t> before = states();
  // A file that did not fail, or one of another archive: nothing changes.
  EXPECT_FALSE(store_.ReopenFailedFiles(archive.Id, {files[1].FileId, files[0].FileId}).has_value());
  EXPECT_FALSE(store_.ReopenFailedFiles(archive.Id + 100, {files[1].FileId}).has_value());
  EXPECT_EQ(states(), before);

  ASSERT_TRUE(store_.ReopenFailedFiles(archive.Id, {files[1].FileId, files[2].FileId}).has_value());
  EXPECT_EQ(states(), (std::vector<int64_t>{8, 2, 5, 5}));
  EXPECT_EQ(store_.FindArchive(5, archive.Id).value()->archive.Description, "解压缩完成");
  // Without its summary again, a stop now leaves it to the next start, which resends them.
  std::vector<StoredArchive> unfinished = store_.FindUnfinishedArchives().value();
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0].archive.Id, archive.Id);
  // A second retry meets an archive without its summary.
  EXPECT_FALSE(store_.ReopenFailedFiles(archive.Id, {files[1].FileId}).has_value());
}

}  // namespace
}  // namespace tally::store::testing
