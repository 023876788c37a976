#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/digest.h"
#include "tests/support/store_test_support.h"

namespace tally::store::testing {
namespace {

namespace fs = std::filesystem;

// Runs the sqlcipher shell on `db` with `script` on its standard input; gives what it printed.
std::string RunShell(const fs::path& dir, const fs::path& db, const std::string& script) {
  fs::path in = dir / "shell-in.sql";
  fs::path out = dir / "shell-out.txt";
  std::ofstream(in) << script;
  std::string cmd =
      "sqlcipher '" + db.string() + "' < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  (void)std::system(cmd.c_str());
  return ReadFile(out);
}

void Corrupt(const fs::path& file, std::streamoff offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  char c = 0;
  f.get(c);
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x5A));
}

using OpenTest = StoreTest;

TEST_F(OpenTest, FileIsEncryptedAndOpensInTheShellWithTheDerivedRawKey) {
  std::string header = ReadFile(DbPath()).substr(0, 16);
  EXPECT_EQ(header.size(), 16u);
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));

  // The key spelled out: the two fragments of the default format texts, MD5 each.
  std::string key = HexLower(Md5("tl@" + DbPath() + "|" + kDevice + "!kq")) +
                    HexLower(Md5(std::string(kDevice) + "*zq*" + DbPath() + "~"));
  std::string listing =
      RunShell(dir_.path(), DbPath(),
               "PRAGMA key = \"x'" + key +
                   "'\";\n"
                   "PRAGMA cipher_page_size = 1024;\n"
                   ".tables\n"
                   "SELECT 'index:' || name || ':' || tbl_name FROM sqlite_master "
                   "WHERE type = 'index';\n");
  for (const char* table : {"companyinfo", "filesinfo", "systemsetting", "userinfo"}) {
    EXPECT_NE(listing.find(table), std::string::npos) << table << " missing in:\n" << listing;
  }
  EXPECT_NE(listing.find("index:total_number:filesinfo"), std::string::npos) << listing;

  // The page size is part of the format: the right key with SQLCipher's 4096 does not open it.
  std::string wrong_page = RunShell(dir_.path(), DbPath(),
                                    "PRAGMA key = \"x'" + key +
                                        "'\";\n"
                                        "PRAGMA cipher_page_size = 4096;\n.tables\n");
  EXPECT_NE(wrong_page.find("not a database"), std::string::npos) << wrong_page;
}

TEST_F(OpenTest, WriteAheadLogHoldsNoPlainTextAndGoesAtACleanStop) {
  const std::string marker = "WALMARKER-发票-7f3a.pdf";
  model::FilesInfo file{.FileName = "/watched/" + marker, .UserId = 1, .CompanyId = 2,
                        .CompanyName = "MARKERCOMPANY"};
  ASSERT_TRUE(store_.SaveFileInfo(file).has_value());
  ASSERT_TRUE(store_.UpdateFileProcessedPathName(file.Id, "/backup/" + marker).has_value());

  const std::filesystem::path wal = DbPath() + "-wal", shm = DbPath() + "-shm";
  ASSERT_TRUE(std::filesystem::exists(wal)) << "the store does not run in WAL mode";
  for (const auto& side : {wal, shm, std::filesystem::path(DbPath())}) {
    const std::string bytes = ReadFile(side);
    for (const std::string& plain : {marker, std::string("MARKERCOMPANY"), std::string("filesinfo")}) {
      EXPECT_EQ(bytes.find(plain), std::string::npos) << plain << " in clear in " << side;
    }
  }

  EXPECT_TRUE(store_.CloseAll(std::chrono::seconds(5)));
  EXPECT_FALSE(std::filesystem::exists(wal));
  EXPECT_FALSE(std::filesystem::exists(shm));
  // Everything committed is in the main file, readable by a new store.
  Store reopened = NewStore();
  ASSERT_TRUE(reopened.CreateLocalUserDB(DbPath()).has_value());
  Result<model::FilesInfoList> rows = reopened.FindUserWatchedFiles(1, 0, 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->items.size(), 1u);
  EXPECT_EQ(rows->items[0].FileName, "/backup/" + marker);
}

TEST_F(OpenTest, UserIdsStartAtOneAndRestartAt33AfterReopening) {
  model::UserInfo first{.Name = "first"};
  ASSERT_EQ(store_.SaveUserInfo(first).value_or(-1), 1);

  Store reopened = NewStore();
  ASSERT_TRUE(reopened.CreateLocalUserDB(DbPath()).has_value());
  model::UserInfo second{.Name = "second"};
  EXPECT_EQ(reopened.SaveUserInfo(second).value_or(-1), 33);
  model::UserInfo third{.Name = "third"};
  EXPECT_EQ(reopened.SaveUserInfo(third).value_or(-1), 34);

  // Existing rows survive the schema scripts.
  std::vector<std::string> names;
  Status s = reopened.SharedHandle()->Exec("UPDATE userinfo SET token = 'x' WHERE id = 1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(reopened.GetLocalUserInfoByToken("x").value().Name, "first");
}

TEST_F(OpenTest, ReopeningContinuesAfterTheLargestIdAbove32) {
  Exec("INSERT INTO userinfo(id, name) VALUES (40, 'high')");
  Store reopened = NewStore();
  ASSERT_TRUE(reopened.CreateLocalUserDB(DbPath()).has_value());
  model::UserInfo next{.Name = "next"};
  EXPECT_EQ(reopened.SaveUserInfo(next).value_or(-1), 41);
}

TEST_F(OpenTest, SamePathGivesTheCachedHandleWithoutRunningStatementsAgain) {
  std::shared_ptr<Database> shared = store_.SharedHandle();
  // Statements that would fail show that nothing runs again.
  Result<std::shared_ptr<Database>> again = store_.GetSqliteDB("", DbPath(), {"NOT SQL AT ALL"});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->get(), shared.get());
  ASSERT_TRUE(store_.CreateLocalUserDB(DbPath()).has_value());
  EXPECT_EQ(store_.SharedHandle().get(), shared.get());
  EXPECT_FALSE(shared->closed());
  model::FilesInfo archive{.FileName = "/w/a.zip"};
  EXPECT_TRUE(store_.SaveFileInfo(archive).has_value());

  // An empty name is the shared handle.
  EXPECT_EQ(store_.GetSqliteDB("", "", {}).value().get(), shared.get());
  // The prefix is part of the cache's name.
  fs::path other = dir_.path() / "sub";
  fs::create_directories(other);
  Result<std::shared_ptr<Database>> prefixed =
      store_.GetSqliteDB(other.string() + "/", "rspa.dat", SchemaScripts());
  ASSERT_TRUE(prefixed.has_value()) << prefixed.error().message;
  EXPECT_NE(prefixed->get(), shared.get());
  EXPECT_TRUE(fs::exists(other / "rspa.dat"));
}

TEST_F(OpenTest, AnotherSharedHandleClosesThePreviousOne) {
  std::shared_ptr<Database> before = store_.SharedHandle();
  fs::path second = dir_.path() / "second.dat";
  ASSERT_TRUE(store_.CreateLocalUserDB(second.string()).has_value());
  EXPECT_TRUE(before->closed());
  EXPECT_EQ(store_.SharedHandle()->path(), second.string());
  EXPECT_FALSE(before->Read().has_value());
  // The closed handle is not handed out again: the first path opens afresh.
  Result<std::shared_ptr<Database>> first = store_.GetSqliteDB("", DbPath(), SchemaScripts());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE((*first)->closed());
}

// The file read with another key: copied to another folder (the name is part of the key), or
// on another machine. Opening fails at the first script, logs the init line, caches nothing,
// keeps the shared handle and leaves the file exactly as it was.
TEST_F(OpenTest, AnotherKeyFailsAtTheFirstScriptAndLeavesTheFileAlone) {
  model::UserInfo user{.Name = "kept"};
  ASSERT_TRUE(store_.SaveUserInfo(user).has_value());
  fs::path moved_dir = dir_.path() / "moved";
  fs::create_directories(moved_dir);
  fs::path moved = moved_dir / "rspa.dat";
  fs::copy_file(DbPath(), moved);
  std::string original = ReadFile(moved);

  struct Case {
    const char* what;
    std::string path;
    std::string device;
  };
  for (const Case& c : {Case{"copied to another folder", moved.string(), kDevice},
                        Case{"another machine", DbPath(), "FEDCBA9876543210FEDCBA9876543210"}}) {
    SCOPED_TRACE(c.what);
    Store other = NewStore(c.device);
    Status s = other.CreateLocalUserDB(c.path);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message.find("file is encrypted or is not a database"), std::string::npos)
        << s.error().message;
    EXPECT_TRUE(log_.Has("init database \"" + c.path + "\" failed, error file is encrypted"))
        << log_.Text();
    EXPECT_TRUE(log_.Has("GetSqliteDB error: file is encrypted or is not a database"));
    EXPECT_EQ(other.SharedHandle(), nullptr);
    // Nothing was cached: a second try opens (and fails) again.
    EXPECT_FALSE(other.GetSqliteDB("", c.path, SchemaScripts()).has_value());
  }
  EXPECT_EQ(ReadFile(moved), original);
  EXPECT_EQ(store_.GetLocalUserInfoByToken("").value().Name, "kept");
}

// A database keyed by the identifier this machine had before (board serial missing, machine
// identifier not yet standing in) keeps its data: it is re-encrypted under the current key.
// Any other key still fails and leaves the file alone.
TEST_F(OpenTest, DatabaseOfThePreviousIdentifierMovesToTheCurrentKey) {
  model::UserInfo user{.Name = "kept"};
  ASSERT_TRUE(store_.SaveUserInfo(user).has_value());
  store_.SharedHandle()->Close();
  const std::string current = "FEDCBA9876543210FEDCBA9876543210";
  const std::string original = ReadFile(DbPath());

  struct Case {
    const char* what;
    std::string previous;
    bool opens;
  };
  for (const Case& c :
       {Case{"previous identifier is another one", "00000000000000000000000000000000", false},
        Case{"previous identifier made the key", kDevice, true}}) {
    SCOPED_TRACE(c.what);
    Store upgraded(
        TestFormats(), [&] { return current; }, [&] { return c.previous; });
    Status s = upgraded.CreateLocalUserDB(DbPath());
    ASSERT_EQ(s.has_value(), c.opens) << (s ? "" : s.error().message);
    if (!c.opens) {
      EXPECT_EQ(ReadFile(DbPath()), original);
      continue;
    }
    EXPECT_EQ(upgraded.GetLocalUserInfoByToken("").value().Name, "kept");
    EXPECT_TRUE(log_.Has("re-encrypted under the key of this installation's device identifier"));
    upgraded.SharedHandle()->Close();
  }
  // From now on the current identifier alone opens it, and the previous one no longer does.
  Store later = NewStore(current);
  ASSERT_TRUE(later.CreateLocalUserDB(DbPath()).has_value());
  EXPECT_EQ(later.GetLocalUserInfoByToken("").value().Name, "kept");
  later.SharedHandle()->Close();
  EXPECT_FALSE(NewStore().CreateLocalUserDB(DbPath()).has_value());
}

TEST_F(OpenTest, DamagedFirstPageIsAnErrorNeverANewDatabase) {
  store_.SharedHandle()->Close();
  Corrupt(DbPath(), 100);
  std::string damaged = ReadFile(DbPath());

  Store again = NewStore();
  Status s = again.CreateLocalUserDB(DbPath());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("not a database"), std::string::npos) << s.error().message;
  EXPECT_EQ(ReadFile(DbPath()), damaged);
}

TEST_F(OpenTest, DamagedDataPageFailsTheQueriesThatMeetIt) {
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO filesinfo(create_time, file_name, size, user_id, company_id, upload_time) "
      "SELECT '2024-03-05 14:07:09+08:00', '/watched/archive-' || i || '.zip', i, 7, 1, "
      "'2024-03-05 14:07:09+08:00' FROM n");
  store_.SharedHandle()->Close();
  auto size = static_cast<std::streamoff>(fs::file_size(DbPath()));
  ASSERT_GT(size, 10 * 1024);
  Corrupt(DbPath(), size - 1024 + 200);  // inside the last page, which holds the newest rows
  std::string damaged = ReadFile(DbPath());

  Store again = NewStore();
  ASSERT_TRUE(again.CreateLocalUserDB(DbPath()).has_value());
  Result<model::FilesInfoList> page = again.FindUserWatchedFiles(7, 0, 500);
  ASSERT_FALSE(page.has_value()) << "read " << page->items.size() << " rows from a damaged page";
  // SQLCipher reports a page whose authentication code fails as a damaged image.
  EXPECT_EQ(page.error().message, "database disk image is malformed");
  EXPECT_TRUE(log_.Has("get failed, err:" + page.error().message)) << log_.Text();
  EXPECT_EQ(fs::file_size(DbPath()), damaged.size());
}

TEST_F(OpenTest, MissingFolderFailsWithTheInitLine) {
  std::string path = (dir_.path() / "no" / "such" / "rspa.dat").string();
  Store other = NewStore();
  Status s = other.CreateLocalUserDB(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(log_.Has("init database \"" + path + "\" failed, error unable to open"))
      << log_.Text();
  EXPECT_FALSE(fs::exists(path));
}

TEST(StoreWithoutDatabase, EveryOperationFailsWithSqliteDatabase) {
  TempDir dir;
  Store store = StoreTest::NewStore();
  model::UserInfo user;
  model::CompanyInfo company;
  model::FilesInfo file;
  std::vector<model::UnpackedFile> files(1);
  std::vector<std::string> errors = {
      store.GetSqliteDB("", "", {}).error().message,
      store.GetLocalUserInfoByToken("t").error().message,
      store.ClearAllLocalUserToken().error().message,
      store.UpdateUserInfo(user).error().message,
      store.SaveUserInfo(user).error().message,
      store.CleartUserFolders(1, 2).error().message,
      store.SaveCompanyInfo(company).error().message,
      store.GetUserCompanyFolders(1).error().message,
      store.GetAllUserCompanyFolders().error().message,
      store.SaveFileInfo(file).error().message,
      store.SaveExtraction(file, files, "").error().message,
      store.UpdateFileProcessedPathName(1, "p").error().message,
      store.SaveOutcomes({{1, "p", "d", "u", 2}}).error().message,
      store.SaveFileProcessedResult(file).error().message,
      store.FindUserWatchedFilesNumber(1).error().message,
      store.FindUserWatchedFiles(1, 0, 10).error().message,
      store.FindUploadedFiles(1, 1, 0, 10).error().message,
  };
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "sqlite database") << i;
}

// The main view's four loads read at once: the connections they took stay open for the next
// four (a new connection starts with a cold page cache and nothing remembered).
TEST_F(OpenTest, PoolOpensOnDemandAndKeepsFourIdle) {
  std::shared_ptr<Database> db = store_.SharedHandle();
  auto take = [&](int n) {
    std::vector<Lease> leases;
    for (int i = 0; i < n; ++i) {
      Result<Lease> lease = db->Read();
      EXPECT_TRUE(lease.has_value()) << lease.error().message;
      if (lease) leases.push_back(std::move(*lease));
    }
    return leases;
  };
  EXPECT_EQ(take(6).size(), 6u);
  EXPECT_EQ(db->idle_connections(), 4u);
  EXPECT_EQ(db->open_connections(), 4u);
  {
    std::vector<Lease> four = take(4);
    EXPECT_EQ(db->open_connections(), 4u);
    EXPECT_EQ(db->idle_connections(), 0u);
  }
  EXPECT_EQ(db->idle_connections(), 4u);
  // A reader may ask for the idle connection it used before (its page cache is warm), and
  // leases that name none leave that one to it while others are idle.
  std::vector<uint64_t> numbers;
  for (const Lease& lease : take(3)) numbers.push_back(lease.connection());
  for (uint64_t wanted : numbers) EXPECT_EQ(db->Read(wanted)->connection(), wanted);
  {
    std::vector<Lease> three = take(2);
    Result<Lease> writer = db->Write();
    ASSERT_TRUE(writer.has_value());
    three.push_back(std::move(*writer));
    for (const Lease& lease : three) EXPECT_NE(lease.connection(), numbers.back());
    EXPECT_EQ(db->Read(numbers.back())->connection(), numbers.back());
  }
}

}  // namespace
}  // namespace tally::store::testing
