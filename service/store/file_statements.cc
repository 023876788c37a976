// Statements on the table "filesinfo": archive rows (zip_file_id 0) and, under each, one row
// per extracted file.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "common/log.h"
#include "service/store/query.h"
#include "service/store/store.h"

namespace tally::store {
namespace {

using model::FilesInfo;
using model::FilesInfoList;
using model::UnpackedFile;

// Fifteen placeholders, bound by SaveFileInfo in this column order: the creation time first, then
// the row's fields, the status last.
constexpr char kInsertFile[] =
    "INSERT INTO filesinfo(\n\t\tcreate_time,\n\t\tzip_file_id,\n\t\tfile_name,\n\t\tsize,\n\t\t"
    "file_time,\n\t\text_type,\n\t\tuser_id,\n\t\tcompany_id,\n\t\tcompany_name,\n\t\turl,\n\t\t"
    "upload_time,\n\t\tdescription,\n\t\tfile_sum,\n\t\tfile_number,\n\t\tstatus\n\t) "
    "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Extracted files get no url, digest or file number, and description comes before upload_time
// here, unlike kInsertFile; SaveExtraction binds in this order.
constexpr char kInsertUnzipped[] =
    "INSERT INTO filesinfo(\n\t\t\t\tcreate_time,\n\t\t\t\tzip_file_id,\n\t\t\t\tfile_name,"
    "\n\t\t\t\tsize,\n\t\t\t\tfile_time,\n\t\t\t\text_type,\n\t\t\t\tuser_id,\n\t\t\t\t"
    "company_id,\n\t\t\t\tcompany_name,\n\t\t\t\tdescription,\n\t\t\t\tupload_time,\n\t\t\t\t"
    "status\n\t\t\t) values(?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr char kUpdatePath[] = "UPDATE filesinfo SET \"file_name\"=? WHERE \"id\"=?";
// Binds the processed path, description, url, time, file number and status, then the id;
// SaveOutcomes runs it once for each file outcome.
constexpr char kUpdateResult[] =
    "UPDATE filesinfo SET \"file_name\"=?, \"description\"=?, \"url\"=?, \"upload_time\"=?, "
    "\"file_number\"=?, \"status\"=? WHERE \"id\"=?";
// kUpdateResult without the path, used for archive summaries, whose file_name stays as stored.
constexpr char kSaveResult[] =
    "UPDATE filesinfo SET \"description\"=?, \"url\"=?, \"upload_time\"=?, \"file_number\"=?, "
    "\"status\"=? WHERE \"id\"=?";
// The archive row as unpacking leaves it; a digest that could not be taken keeps the one stored.
constexpr char kSaveExtracted[] =
    "UPDATE filesinfo SET \"description\"=?, \"url\"=?, \"upload_time\"=?, \"file_number\"=?, "
    "\"status\"=?, \"file_sum\"=COALESCE(NULLIF(?, ''), \"file_sum\") WHERE \"id\"=?";
// Counts only the archive rows of one user; files under an archive have a nonzero zip_file_id and
// are not counted.
constexpr char kCountArchives[] =
    "SELECT COUNT(*) FROM \"filesinfo\"  WHERE user_id=? AND zip_file_id=0";
// One page of a user's archives, newest first; LIMIT and OFFSET are bound after the user id.
constexpr char kSelectArchives[] =
    "SELECT id,create_time,file_name,ext_type,size,company_id,company_name,url,upload_time,"
    "description,file_number,status FROM \"filesinfo\"  WHERE user_id=? AND zip_file_id=0 ORDER "
    "BY id DESC LIMIT ? OFFSET ?";
// The same rows oldest first: a page near the end of the newest-first list is read from this
// end and turned round (see FindUserWatchedFiles).
constexpr char kSelectArchivesOldestFirst[] =
    "SELECT id,create_time,file_name,ext_type,size,company_id,company_name,url,upload_time,"
    "description,file_number,status FROM \"filesinfo\"  WHERE user_id=? AND zip_file_id=0 ORDER "
    "BY id ASC LIMIT ? OFFSET ?";
// OFFSET steps over every skipped entry of the index "total_number" (the table rows are not
// read for them, but the walk alone costs milliseconds at 100,000 archives). From this many
// skipped rows on, a page that is nearer the other end is read from there.
constexpr int64_t kFarEndFrom = 1000;
// One page of the files of one archive, restricted to the user, so another user's archive id gives
// no rows.
constexpr char kSelectArchiveFiles[] =
    "SELECT create_time,file_name,ext_type,size,user_id,company_id,company_name,url,upload_time,"
    "description,status FROM \"filesinfo\"  WHERE user_id=? AND zip_file_id=? ORDER BY id DESC "
    "LIMIT ? OFFSET ?";

// A conflicting row is replaced instead of failing the statement.
constexpr char kSaveBatch[] =
    "INSERT OR REPLACE INTO uploadbatch(zip_file_id, batch_no) VALUES(?,?)";
// Bound with the processing code, then the unzipped code: archives still being processed, and
// unzipped ones that still record files.
constexpr char kSelectUnfinished[] =
    "SELECT * FROM filesinfo WHERE zip_file_id=0 AND (status=? OR (status=? AND file_number>0)) "
    "ORDER BY id";
// The id must name an archive row of this user; anything else gives no rows.
constexpr char kSelectArchive[] =
    "SELECT * FROM filesinfo WHERE id=? AND user_id=? AND zip_file_id=0";
constexpr char kSelectFilesOf[] = "SELECT * FROM filesinfo WHERE zip_file_id=? ORDER BY id";
// A summarised archive back in its upload phase, and one of its failed files queued again.
constexpr char kReopenArchive[] =
    "UPDATE filesinfo SET \"description\"=?, \"upload_time\"=?, \"status\"=? WHERE \"id\"=? "
    "AND zip_file_id=0 AND \"status\"=?";
// The status condition lets the update match only a failed upload of that archive, so Changes
// tells whether the row was one.
constexpr char kReopenFile[] =
    "UPDATE filesinfo SET \"description\"=?, \"status\"=? WHERE \"id\"=? AND zip_file_id=? "
    "AND \"status\"=?";
constexpr char kSelectBatch[] = "SELECT batch_no FROM uploadbatch WHERE zip_file_id=?";
// Bound with company id, digest, then the summarised code; a positive count means an archive with
// this digest has been summarised for the company.
constexpr char kCountSummarised[] =
    "SELECT COUNT(*) FROM filesinfo WHERE zip_file_id=0 AND company_id=? AND file_sum=? AND "
    "status=?";

// Reads the columns of a filesinfo row by name into f; the reader's status reports a failed read.
Status ReadFile(const Statement& st, FilesInfo& f) {
  RowReader r(st);
  r.Int("id", f.Id);
  r.Time("create_time", f.CreateTime);
  r.Int("zip_file_id", f.ZipFileId);
  r.Text("file_name", f.FileName);
  r.Int("size", f.Size);
  r.Time("file_time", f.FileTime);
  r.Text("ext_type", f.ExtType);
  r.Int("user_id", f.UserId);
  r.Int("company_id", f.CompanyId);
  r.Text("url", f.Url);
  r.Time("upload_time", f.UploadedTime);
  r.Text("description", f.Description);
  r.Text("file_sum", f.Sum);
  r.Int("file_number", f.FileNumber);
  r.Text("company_name", f.CompanyName);
  r.Int("status", f.Status);
  return r.status();
}

// Reads the single column of a COUNT(*) row.
Status ReadCount(const Statement& st, int64_t& n) {
  RowReader r(st);
  r.Int(0, n);
  return r.status();
}

Status ReadText(const Statement& st, std::string& text) {
  RowReader r(st);
  r.Text(0, text);
  return r.status();
}

// Runs the statement of an update operation and logs its failure under the operation's name.
template <typename... Args>
Status RunUpdate(Result<std::shared_ptr<Database>> db, const char* op, const char* sql,
                 const Args&... args) {
  // A failure to get the handle takes the same path as a failed statement, so both are logged
  // under op.
  Result<int64_t> changed = db ? Change(**db, sql, args...) : Result<int64_t>(db.error());
  if (!changed) {
    TLOG("{} error: {}", op, changed.error().message);
    return changed.error();
  }
  return Ok();
}

}  // namespace

// Zero and positive ids pass; only negative ones are logged and refused, before any connection is
// taken.
Status Store::RefuseNegativeId(int64_t id) const {
  if (id >= 0) return Ok();
  TLOG("cannot find the file info record in database, fileid = {}", id);
  return MakeError(fmt::format("cannot find the file info record in database, fileid ={}", id));
}

// create_time is always the moment of the insert, whatever f holds; the new row id is written back
// into f and also returned.
Result<int64_t> Store::SaveFileInfo(FilesInfo& f) {
  Result<std::shared_ptr<Database>> db = Shared();
  if (!db) return db.error();
  Result<int64_t> id = Insert(**db, kInsertFile, Timestamp::Now(), f.ZipFileId, f.FileName, f.Size,
                              f.FileTime, f.ExtType, f.UserId, f.CompanyId, f.CompanyName, f.Url,
                              f.UploadedTime, f.Description, f.Sum, f.FileNumber, f.Status);
  if (!id) return id.error();
  f.Id = *id;
  return id;
}

namespace {

// Runs `body` on the write connection inside one IMMEDIATE transaction (it takes the write
// lock at once, so it never has to upgrade a read lock, an upgrade that meets another writer
// failing at once instead of waiting); rolled back when the body or the commit fails.
Status InTransaction(Result<std::shared_ptr<Database>> db,
                     const std::function<Status(sqlite3*)>& body) {
  if (!db) return db.error();
  // The write lease is held until this function returns, so the whole transaction runs on one
  // connection and no other writer of this handle runs in between.
  Result<Lease> lease = (*db)->Write();
  if (!lease) return lease.error();
  sqlite3* conn = lease->get();
  // If BEGIN fails nothing has started, so there is nothing to roll back.
  if (Result<Statement> begin = Statement::Prepare(conn, "BEGIN IMMEDIATE"); !begin) {
    return begin.error();
  } else if (Status s = begin->Run(); !s) {
    return s;
  }
  Status done = body(conn);
  if (done) {
    Result<Statement> commit = Statement::Prepare(conn, "COMMIT");
    done = commit ? commit->Run() : Status(commit.error());
  }
  // A failed commit is rolled back too; the rollback's own failure is ignored and the first error
  // is returned. Should a transaction stay open, returning the lease to the pool rolls it back.
  if (!done) {
    if (Result<Statement> st = Statement::Prepare(conn, "ROLLBACK"); st) (void)st->Run();
  }
  return done;
}

// Runs one prepared statement with `args` and resets it for the next row.
template <typename... Args>
Status RunBound(Statement& st, const Args&... args) {
  // Reset runs on failure as well, so the statement can be bound again for the next row.
  Status s = st.BindAll(args...);
  if (s) s = st.Run();
  st.Reset();
  return s;
}

}  // namespace

// Updates the archive row, inserts one row per extracted file and records the batch number, all in
// one transaction; each file's FileId receives its new row id.
Status Store::SaveExtraction(const FilesInfo& archive, std::vector<UnpackedFile>& files,
                             const std::string& batch_no) {
  if (Status s = RefuseNegativeId(archive.Id); !s) return s;
  Status saved = InTransaction(Shared(), [&](sqlite3* conn) -> Status {
    // The archive's digest is bound next to last, so an empty digest keeps the stored one.
    Result<Statement> result = Statement::Prepare(conn, kSaveExtracted);
    if (!result) return result.error();
    if (Status s = RunBound(*result, archive.Description, archive.Url, Timestamp::Now(),
                            archive.FileNumber, archive.Status, archive.Sum, archive.Id);
        !s) {
      return s;
    }
    if (!files.empty()) {
      Result<Statement> insert = Statement::Prepare(conn, kInsertUnzipped);
      if (!insert) return insert.error();
      for (UnpackedFile& file : files) {
        // One timestamp per file row, used for both its creation and its upload time.
        Timestamp now = Timestamp::Now();
        if (Status s = RunBound(*insert, now, archive.Id, file.PathName, file.Size, file.ModifiedAt,
                                file.Ext, archive.UserId, archive.CompanyId, archive.CompanyName,
                                file.Description, now, file.Status);
            !s) {
          return s;
        }
        // Read right after this row's insert, on the same connection, before the next insert
        // changes it.
        file.FileId = insert->LastInsertId();
        TLOG("Inserted-file info = {}, company name={}", model::PlusText(file),
             archive.CompanyName);
      }
    }
    // An empty batch number writes no uploadbatch row, and the transaction still commits.
    if (batch_no.empty()) return Ok();
    Result<Statement> batch = Statement::Prepare(conn, kSaveBatch);
    if (!batch) return batch.error();
    return RunBound(*batch, archive.Id, batch_no);
  });
  if (!saved) {
    TLOG("sql command failed! error: {}", saved.error().message);
    // The rows are gone with the rollback: ids handed out inside the transaction would later
    // name rows of other archives.
    for (UnpackedFile& file : files) file.FileId = 0;
    return saved;
  }
  TLOG("saved unzip files {} info into database", files.size());
  return Ok();
}

// Wraps one call's outcomes and optional summary into a group whose paths stay empty.
Status Store::SaveOutcomes(const std::vector<FileOutcome>& outcomes, const FilesInfo* summary) {
  OutcomeGroup group;
  group.outcomes = outcomes;
  if (summary != nullptr) group.summaries.push_back(*summary);
  return SaveOutcomes(group);
}

// Every id is checked before the transaction starts, so one negative id refuses the whole group
// and nothing is written.
Status Store::SaveOutcomes(const OutcomeGroup& group) {
  for (const FileOutcome& outcome : group.outcomes) {
    if (Status s = RefuseNegativeId(outcome.file_id); !s) return s;
  }
  for (const FilesInfo& summary : group.summaries) {
    if (Status s = RefuseNegativeId(summary.Id); !s) return s;
  }
  for (const auto& [id, path] : group.paths) {
    if (Status s = RefuseNegativeId(id); !s) return s;
  }
  Status saved = InTransaction(Shared(), [&](sqlite3* conn) -> Status {
    Result<Statement> update = Statement::Prepare(conn, kUpdateResult);
    if (!update) return update.error();
    // All rows of the group get the same upload time.
    const Timestamp now = Timestamp::Now();
    for (const FileOutcome& o : group.outcomes) {
      // The file number of each outcome row is set to 1.
      if (Status s = RunBound(*update, o.path, o.description, o.url, now, int64_t{1}, o.status,
                              o.file_id);
          !s) {
        return s;
      }
    }
    if (!group.summaries.empty()) {
      Result<Statement> result = Statement::Prepare(conn, kSaveResult);
      if (!result) return result.error();
      for (const FilesInfo& summary : group.summaries) {
        if (Status s = RunBound(*result, summary.Description, summary.Url, now, summary.FileNumber,
                                summary.Status, summary.Id);
            !s) {
          return s;
        }
      }
    }
    // Path updates run after the outcomes, so for an id in both, the file_name left is the one
    // from paths.
    if (!group.paths.empty()) {
      Result<Statement> moved = Statement::Prepare(conn, kUpdatePath);
      if (!moved) return moved.error();
      for (const auto& [id, path] : group.paths) {
        if (Status s = RunBound(*moved, path, id); !s) return s;
      }
    }
    return Ok();
  });
  if (!saved) TLOG("update file description failed! error: {}", saved.error().message);
  return saved;
}

Status Store::UpdateFileProcessedPathName(int64_t id, const std::string& path) {
  if (Status s = RefuseNegativeId(id); !s) return s;
  // Does the same as the path step of SaveOutcomes, but alone and outside a transaction.
  return RunUpdate(Shared(), "UpdateFileProcessedPathName", kUpdatePath, path, id);
}

Status Store::SaveFileProcessedResult(const FilesInfo& f) {
  if (Status s = RefuseNegativeId(f.Id); !s) return s;
  return RunUpdate(Shared(), "SaveFileProcessedResult", kSaveResult, f.Description, f.Url,
                   Timestamp::Now(), f.FileNumber, f.Status, f.Id);
}

Status Store::SaveArchiveBatch(int64_t zip_id, const std::string& batch_no) {
  if (Status s = RefuseNegativeId(zip_id); !s) return s;
  // Runs outside a transaction, unlike the batch step of SaveExtraction.
  return RunUpdate(Shared(), "SaveArchiveBatch", kSaveBatch, zip_id, batch_no);
}

namespace {

// The archive row with its files and its batch number.
Result<StoredArchive> WithFiles(Database& db, FilesInfo archive) {
  // The files and the batch number come from two separate queries. An archive with no uploadbatch
  // row gets an empty batch number, and when there are several rows the first one read is used.
  Result<std::vector<FilesInfo>> files = QueryAll<FilesInfo>(db, kSelectFilesOf, &ReadFile, archive.Id);
  if (!files) return files.error();
  Result<std::vector<std::string>> batch = QueryAll<std::string>(db, kSelectBatch, &ReadText, archive.Id);
  if (!batch) return batch.error();
  return StoredArchive{std::move(archive), std::move(*files),
                       batch->empty() ? std::string() : batch->front()};
}

}  // namespace

// One failed lookup of an archive's files fails the whole result; when nothing is unfinished the
// list is empty.
Result<std::vector<StoredArchive>> Store::FindUnfinishedArchives() {
  Result<std::vector<StoredArchive>> found = [&]() -> Result<std::vector<StoredArchive>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    Result<std::vector<FilesInfo>> archives = QueryAll<FilesInfo>(
        **db, kSelectUnfinished, &ReadFile, model::CodeOf(model::RowState::kArchiveProcessing), model::CodeOf(model::RowState::kArchiveUnzipped));
    if (!archives) return archives.error();
    std::vector<StoredArchive> out;
    for (FilesInfo& archive : *archives) {
      Result<StoredArchive> stored = WithFiles(**db, std::move(archive));
      if (!stored) return stored.error();
      out.push_back(std::move(*stored));
    }
    return out;
  }();
  if (!found) TLOG("FindUnfinishedArchives failed, err:{}", found.error().message);
  return found;
}

Result<std::optional<StoredArchive>> Store::FindArchive(int64_t user_id, int64_t zip_id) {
  if (Status s = RefuseNegativeId(zip_id); !s) return s.error();
  Result<std::optional<StoredArchive>> found =
      [&]() -> Result<std::optional<StoredArchive>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    // The archive id is bound first, then the user, as kSelectArchive expects; an archive of
    // another user reads as not found.
    Result<std::vector<FilesInfo>> rows =
        QueryAll<FilesInfo>(**db, kSelectArchive, &ReadFile, zip_id, user_id);
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<StoredArchive>();
    Result<StoredArchive> stored = WithFiles(**db, std::move(rows->front()));
    if (!stored) return stored.error();
    return std::optional<StoredArchive>(std::move(*stored));
  }();
  if (!found) TLOG("FindArchive failed, err:{}", found.error().message);
  return found;
}

// Takes a summarised archive back to the unzipped state and each listed failed file back to
// uploading; every row must match, or the whole change is rolled back.
Status Store::ReopenFailedFiles(int64_t zip_id, const std::vector<int64_t>& file_ids) {
  if (Status s = RefuseNegativeId(zip_id); !s) return s;
  Status reopened = InTransaction(Shared(), [&](sqlite3* conn) -> Status {
    Result<Statement> archive = Statement::Prepare(conn, kReopenArchive);
    if (!archive) return archive.error();
    if (Status s = RunBound(*archive, model::TextOf(model::RowState::kArchiveUnzipped),
                            Timestamp::Now(), model::CodeOf(model::RowState::kArchiveUnzipped),
                            zip_id, model::CodeOf(model::RowState::kArchiveSummarised));
        !s) {
      return s;
    }
    // Changes is 1 only when the archive exists under that id and was summarised; otherwise
    // nothing is reopened.
    if (archive->Changes() != 1) {
      return MakeError(fmt::format("archive {} has no summary", zip_id));
    }
    Result<Statement> file = Statement::Prepare(conn, kReopenFile);
    if (!file) return file.error();
    // An empty list reopens only the archive. A duplicated id fails on its second run: the row is
    // already uploading, so Changes is 0 and the whole transaction rolls back.
    for (int64_t id : file_ids) {
      if (Status s = RunBound(*file, model::TextOf(model::RowState::kFileUploading),
                              model::CodeOf(model::RowState::kFileUploading), id, zip_id,
                              model::CodeOf(model::RowState::kFileUploadFailed));
          !s) {
        return s;
      }
      if (file->Changes() != 1) {
        return MakeError(fmt::format("file {} of archive {} is not a failed upload", id, zip_id));
      }
    }
    return Ok();
  });
  if (!reopened) TLOG("ReopenFailedFiles error: {}", reopened.error().message);
  return reopened;
}

Result<bool> Store::HasSummarisedArchive(int64_t company_id, const std::string& sum) {
  Result<std::vector<int64_t>> counts = [&]() -> Result<std::vector<int64_t>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    return QueryAll<int64_t>(**db, kCountSummarised, &ReadCount, company_id, sum,
                             model::CodeOf(model::RowState::kArchiveSummarised));
  }();
  if (!counts) {
    TLOG("HasSummarisedArchive failed, err:{}", counts.error().message);
    return counts.error();
  }
  // No row, or a count of 0, gives false.
  return !counts->empty() && counts->front() > 0;
}

Result<int64_t> Store::FindUserWatchedFilesNumber(int64_t user_id) {
  Result<int64_t> count = [&]() -> Result<int64_t> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    // Asks for the connection archive_counts_ prefers; while that one is idle it comes with its
    // page cache.
    Result<Lease> lease = (*db)->Read(archive_counts_.Preferred());
    if (!lease) return lease.error();
    return archive_counts_.Count(*lease, kCountArchives, user_id);
  }();
  if (!count) {
    TLOG("FindUserWatchedFilesNumber failed, err:{}", count.error().message);
    return count.error();
  }
  return count;
}

namespace {

Status ExecOn(sqlite3* conn, const char* sql) {
  Result<Statement> st = Statement::Prepare(conn, sql);
  return st ? st->Run() : Status(st.error());
}

// A read transaction on a leased connection, rolled back on every way out but its commit, so
// the connection never goes back to the pool holding a snapshot.
class ReadTransaction {
 public:
  // Holds the connection but not the lease. Declared after the lease, it is destroyed first, so
  // its rollback runs before the connection goes back to the pool.
  explicit ReadTransaction(sqlite3* conn) : conn_(conn) {}
  ~ReadTransaction() {
    if (open_) static_cast<void>(ExecOn(conn_, "ROLLBACK"));
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  Status Begin() {
    Status s = ExecOn(conn_, "BEGIN");
    // open_ is set only when BEGIN succeeded, so a failed BEGIN is never rolled back.
    open_ = s.has_value();
    return s;
  }
  Status Commit() {
    Status s = ExecOn(conn_, "COMMIT");
    // A failed COMMIT leaves open_ set, so the destructor still rolls back.
    if (s) open_ = false;
    return s;
  }

 private:
  sqlite3* const conn_;
  bool open_ = false;
};

}  // namespace

Result<FilesInfoList> Store::FindUserWatchedFiles(int64_t user_id, int64_t offset, int64_t limit) {
  Result<std::vector<FilesInfo>> rows = [&]() -> Result<std::vector<FilesInfo>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    // Shallow pages, and a limit of zero or less, use the plain query; the count-based path below
    // needs a positive limit.
    if (offset < kFarEndFrom || limit <= 0) {
      return QueryAll<FilesInfo>(**db, kSelectArchives, &ReadFile, user_id, limit, offset);
    }
    // A deep page: the number of archives (remembered while the file is unchanged) tells how
    // many rows lie beyond the page; when fewer than before it, the page is read oldest first
    // skipping those, and turned round. The count and the page are read in one transaction, so
    // both see the same rows and the page is the one the plain query gives.
    Result<Lease> lease = (*db)->Read(archive_counts_.Preferred());
    if (!lease) return lease.error();
    ReadTransaction transaction(lease->get());
    if (Status s = transaction.Begin(); !s) return s.error();
    Result<int64_t> total = archive_counts_.CountInTransaction(*lease, kCountArchives, user_id);
    if (!total) return total.error();
    Result<std::vector<FilesInfo>> page = std::vector<FilesInfo>();
    // An offset at or past the total leaves the page empty, and the transaction is still
    // committed.
    if (offset < *total) {
      // end is the newest-first position just after the page, clipped to the total: total 100000,
      // offset 99990 and limit 20 give end 100000 and a 10-row page.
      const int64_t end = offset + std::min(limit, *total - offset);
      const int64_t beyond = *total - end;
      // When no fewer rows lie after the page than before it, the newest end is nearer and the
      // plain query is used.
      if (beyond >= offset) {
        page = QueryOn<FilesInfo>(lease->get(), kSelectArchives, &ReadFile, SIZE_MAX, user_id,
                                  limit, offset);
      } else {
        // With total 100000, offset 99000 and limit 20, end is 99020 and beyond is 980. This query
        // takes 20 rows after skipping 980, which are newest-first positions 99019 down to 99000,
        // and the reverse puts them back in newest-first order.
        page = QueryOn<FilesInfo>(lease->get(), kSelectArchivesOldestFirst, &ReadFile, SIZE_MAX,
                                  user_id, end - offset, beyond);
        if (page) std::reverse(page->begin(), page->end());
      }
    }
    if (!page) return page.error();
    // Committing ends the snapshot; on failure the transaction's destructor rolls back.
    if (Status s = transaction.Commit(); !s) return s.error();
    return page;
  }();
  if (!rows) {
    TLOG("get failed, err:{}", rows.error().message);
    return rows.error();
  }
  return FilesInfoList{.items = std::move(*rows), .null_when_empty = true};
}

Result<FilesInfoList> Store::FindUploadedFiles(int64_t user_id, int64_t zip_id, int64_t offset,
                                               int64_t limit) {
  if (Status s = RefuseNegativeId(zip_id); !s) return s.error();
  Result<std::vector<FilesInfo>> rows = [&]() -> Result<std::vector<FilesInfo>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    // Binds user id, archive id, limit, then offset, as kSelectArchiveFiles expects.
    return QueryAll<FilesInfo>(**db, kSelectArchiveFiles, &ReadFile, user_id, zip_id, limit,
                               offset);
  }();
  if (!rows) {
    TLOG("get failed, err:{}", rows.error().message);
    return rows.error();
  }
  TLOG("user id = {} --> zip files: {}", user_id, model::GoSyntax(*rows));
  return FilesInfoList{.items = std::move(*rows), .null_when_empty = false};
}

}  // namespace tally::store
