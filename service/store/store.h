// The encrypted store: the one shared database handle of the service, the cache of open
// handles, and every statement on users, company folders and files.
//
// Created once at process start and handed to its users; CreateLocalUserDB opens the database
// when the local API starts. Every operation may be called from any thread at any time: each
// statement takes a connection from the shared handle's pool, and writers queue on the handle
// (see Database). Every operation logs its own failure and returns it; an operation called
// before a shared handle exists fails with "sqlite database".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "common/settings.h"
#include "common/timestamp.h"
#include "service/model/file_records.h"
#include "service/model/user_records.h"
#include "service/store/count_memo.h"
#include "service/store/database.h"
#include "service/store/db_key.h"

namespace tally::store {

// One extracted file's outcome as it is stored.
struct FileOutcome {
  int64_t file_id = 0;
  std::string path;
  std::string description;
  std::string url;
  int64_t status = 0;
};

// Results written together in one transaction: files' outcomes, the summaries of the archives
// they complete, and archives' new paths (moved to their backup folder).
struct OutcomeGroup {
  std::vector<FileOutcome> outcomes;
  std::vector<model::FilesInfo> summaries;
  std::vector<std::pair<int64_t, std::string>> paths;  // archive row id, its path now

  bool empty() const { return outcomes.empty() && summaries.empty() && paths.empty(); }
};

// An archive row with its extracted files and its batch number, as stored.
struct StoredArchive {
  model::FilesInfo archive;
  std::vector<model::FilesInfo> files;  // its extracted files, in the order they were stored
  std::string batch_no;                 // empty when its uploads were never posted
};

class Store {
 public:
  // `previous_device_id`, when given, is the identifier this machine had under an earlier way
  // of forming it (see CreateLocalUserDB).
  Store(KeyFormats formats, DeviceIdSource device_id, DeviceIdSource previous_device_id = {});
  // The key formats of the installation's settings.
  Store(const Settings& settings, DeviceIdSource device_id, DeviceIdSource previous_device_id = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Opening -----------------------------------------------------------------------------

  // Opens the database at `path` (the base directory joined with "rspa.dat") with the four
  // schema scripts and makes it the shared handle; a different handle shared before is
  // closed. On failure the shared handle stays as it was. A database that does not open with
  // the current key but does with the one derived from the previous device identifier is
  // re-encrypted under the current key first (logged), so an installation keeps its data
  // when the way its identifier is formed changes.
  Status CreateLocalUserDB(const std::string& path);

  // An empty name gives the shared handle (an error when there is none). Otherwise the handle
  // cached under prefix + name, or a new one for the file prefix + name whose key is derived
  // from `name`, after each of `statements` has run on it; a failing statement closes the new
  // handle and caches nothing. Runs under the cache lock.
  Result<std::shared_ptr<Database>> GetSqliteDB(const std::string& prefix, const std::string& name,
                                                const std::vector<std::string>& statements);

  // At a clean stop: closes every handle and waits up to `limit` for connections in use to
  // come back, so the write-ahead logs are checkpointed and removed. A statement started
  // later fails with "sql: database is closed"; false when some connection stayed in use.
  bool CloseAll(std::chrono::milliseconds limit);

  // The shared handle, or nullptr before CreateLocalUserDB succeeded.
  std::shared_ptr<Database> SharedHandle() const;

  // --- Users and company folders -----------------------------------------------------------

  // The newest active user whose token is exactly `token`; no such user is an error.
  Result<model::UserInfo> GetLocalUserInfoByToken(const std::string& token);
  // Empties the token of every active user.
  Status ClearAllLocalUserToken();
  // Updates the active user with the record's platform id (UserId); an error when no row
  // changed.
  Status UpdateUserInfo(const model::UserInfo& user);
  // Inserts the user (create time: now); sets user.Id and returns it.
  Result<int64_t> SaveUserInfo(model::UserInfo& user);
  // Deletes every folder row of the user and company.
  Status CleartUserFolders(int64_t user_id, int64_t company_id);
  // Inserts the folder row (create time: now) with its owner; sets company.Id and returns it.
  Result<int64_t> SaveCompanyInfo(model::CompanyInfo& company);
  // Records the local account a stored folder row belongs to.
  Status SetFolderOwner(int64_t row_id, int64_t uid, int64_t gid);
  // The user's active folder rows (Id, Signature and Status not read).
  Result<std::vector<model::CompanyInfo>> GetUserCompanyFolders(int64_t user_id);
  // Every active folder row of every user, by row id.
  Result<std::vector<model::CompanyInfo>> GetAllUserCompanyFolders();

  // --- Files -------------------------------------------------------------------------------
  // Operations that take a row id refuse a negative one before any statement.

  // Inserts the row (create time: now); sets file.Id and returns it. Logs nothing.
  Result<int64_t> SaveFileInfo(model::FilesInfo& file);
  // What unpacking the archive gave, all or nothing in one transaction: the archive row's
  // description, status, file count and digest (when not empty), one row per extracted file in list order (each file
  // gets its row id in FileId; on failure every FileId is back at 0), and the batch number its
  // uploads are posted under when `batch_no` is not empty.
  Status SaveExtraction(const model::FilesInfo& archive, std::vector<model::UnpackedFile>& files,
                        const std::string& batch_no);
  // The group's outcomes (upload time: now), summaries and paths, in one transaction.
  Status SaveOutcomes(const OutcomeGroup& group);
  // The outcomes of files that settled together and, when given, the archive row's summary.
  Status SaveOutcomes(const std::vector<FileOutcome>& outcomes,
                      const model::FilesInfo* summary = nullptr);
  Status UpdateFileProcessedPathName(int64_t id, const std::string& path);
  // Stores the record's Description, Url, FileNumber and Status, with the upload time now.
  Status SaveFileProcessedResult(const model::FilesInfo& file);
  // Records the batch number under which the archive's uploads are posted.
  Status SaveArchiveBatch(int64_t zip_id, const std::string& batch_no);
  // Every archive still "处理中", or "解压缩完成" with files to settle (its summary never
  // written), oldest first, with its files and batch number. An archive that unpacked to no
  // file stays "解压缩完成" for good and is not among them.
  Result<std::vector<StoredArchive>> FindUnfinishedArchives();
  // The user's archive row `zip_id` with its files and batch number; nothing when the user has
  // no archive of that id.
  Result<std::optional<StoredArchive>> FindArchive(int64_t user_id, int64_t zip_id);
  // Sends an archive's failed files again, in one transaction: each of `file_ids` that is
  // "上传失败" becomes "上传中" and the archive row, when it has its summary, "解压缩完成" again
  // (an archive without its summary is finished by the next start). An error, with nothing
  // changed, when the archive row has no summary or a file is not "上传失败" (another retry or
  // the archive's processing came first).
  Status ReopenFailedFiles(int64_t zip_id, const std::vector<int64_t>& file_ids);
  // True when an archive of the company with this SHA-256 text reached its summary.
  Result<bool> HasSummarisedArchive(int64_t company_id, const std::string& sum);

  // The number of the user's archive rows.
  Result<int64_t> FindUserWatchedFilesNumber(int64_t user_id);
  // A page of the user's archive rows, newest first; written as null when empty.
  Result<model::FilesInfoList> FindUserWatchedFiles(int64_t user_id, int64_t offset, int64_t limit);
  // A page of the files of one archive (a row id) of the user, newest first (Id not read);
  // written as [] when empty.
  Result<model::FilesInfoList> FindUploadedFiles(int64_t user_id, int64_t zip_id, int64_t offset,
                                                 int64_t limit);

 private:
  Result<std::shared_ptr<Database>> Shared() const;
  Status RefuseNegativeId(int64_t id) const;
  // True when the file at `path` opened with the previous identifier's key and now has the
  // current one.
  bool RekeyFromPreviousDevice(const std::string& path);

  const KeyFormats formats_;
  const DeviceIdSource device_id_;
  const DeviceIdSource previous_device_id_;

  // The number of a user's archives, remembered per connection while the file is unchanged.
  CountMemo archive_counts_;

  mutable Mutex cache_mu_;  // held through a whole opening
  std::map<std::string, std::shared_ptr<Database>> cache_ GUARDED_BY(cache_mu_);
  std::shared_ptr<Database> shared_ GUARDED_BY(cache_mu_);
};

}  // namespace tally::store
