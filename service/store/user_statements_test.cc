/*
 * Runs the user and folder statements against the StoreTest fixture's store, checking both
 * returned values and the lines the store writes to log_. The cases cover log-in as
 * update-then-insert, which active row a token finds, not-found versus I/O errors, token clearing,
 * and texts and stored times that round-trip. They also cover NULL columns, folder rows per user
 * and company, owner columns on a database from before they existed, and logging of statements a
 * trigger refuses.
 */
#include <gtest/gtest.h>

#include "tests/support/store_test_support.h"

namespace tally::store::testing {
namespace {

using model::CompanyInfo;
using model::UserInfo;

using UserStatementsTest = StoreTest;

// Id stays 0 until SaveUserInfo fills it; UserId is what the update matches as external_id.
UserInfo PlatformUser(int64_t platform_id, std::string token) {
  return UserInfo{.UserId = platform_id,
                  .Name = "张三",
                  .UserName = "zhangsan",
                  .Icon = "https://icons/z.png",
                  .Telephone = "13800000000",
                  .Email = "z@example.cn",
                  .Token = std::move(token)};
}

// The log-in sequence: update by platform id, insert when that fails.
int64_t LogIn(Store& store, UserInfo user) {
  // A successful update returns -2 to mark that path; otherwise the result is the inserted id, or
  // -1 when the insert fails too.
  if (store.UpdateUserInfo(user)) return -2;
  return store.SaveUserInfo(user).value_or(-1);
}

TEST_F(UserStatementsTest, SecondLogInUpdatesTheSameRow) {
  // The table starts empty, so the first insert gets id 1.
  ASSERT_EQ(LogIn(store_, PlatformUser(9001, "token-1")), 1);
  EXPECT_TRUE(log_.Has("not found user id 9001"));
  EXPECT_TRUE(log_.Has("insert user success, model.UserInfo{Id:1, "));
  // The insert line prints the whole record, yet no log line may contain the token.
  EXPECT_FALSE(log_.Has("token-1")) << "the token reached the log";

  UserInfo changed = PlatformUser(9001, "token-2");
  changed.Name = "张三丰";
  // The same platform id 9001 now matches the row, so the update rewrites row 1 with token-2 and
  // the new name, and no second row is made.
  EXPECT_EQ(LogIn(store_, changed), -2);
  EXPECT_TRUE(log_.Has("update success, affected rows:1"));

  UserInfo found = store_.GetLocalUserInfoByToken("token-2").value();
  EXPECT_EQ(found.Id, 1);
  EXPECT_EQ(found.UserId, 9001);
  EXPECT_EQ(found.Name, "张三丰");
  EXPECT_EQ(found.UserName, "zhangsan");
  EXPECT_EQ(found.Icon, "https://icons/z.png");
  EXPECT_EQ(found.Telephone, "13800000000");
  EXPECT_EQ(found.Email, "z@example.cn");
  EXPECT_EQ(found.Status, 0);
  // The creation time must lie within 60 s (60'000'000'000 ns) of now.
  EXPECT_LT(std::abs(found.CreateTime.unix_nanos - Timestamp::Now().unix_nanos), 60'000'000'000);
  EXPECT_TRUE(log_.Has("find users: 张三丰 zhangsan"));
  // The update replaced token-1, so it finds nothing any more.
  EXPECT_FALSE(store_.GetLocalUserInfoByToken("token-1").has_value());
}

TEST_F(UserStatementsTest, TokenLookupTakesTheNewestActiveRow) {
  Exec(
      "INSERT INTO userinfo(id, name, icon, emailbox, create_time, external_id, status, token) "
      "VALUES (1, 'old', '', '', '2024-01-01 00:00:00+08:00', 1, 0, 'shared'),"
      "       (2, 'new', '', '', '2024-01-02 00:00:00+08:00', 2, 0, 'shared'),"
      "       (3, 'off', '', '', '2024-01-03 00:00:00+08:00', 3, 1, 'shared')");
  EXPECT_EQ(store_.GetLocalUserInfoByToken("shared").value().Name, "new");

  Result<UserInfo> missing = store_.GetLocalUserInfoByToken("nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "sql: no rows in result set");
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(log_.Has("not found user, err:sql: no rows in result set"));

  // A store that fails is another kind of error than a token nobody holds.
  Exec("DROP TABLE userinfo");
  Result<UserInfo> failed = store_.GetLocalUserInfoByToken("shared");
  ASSERT_FALSE(failed.has_value());
  // Dropping the table makes the query fail as kIo, not as kNotFound.
  EXPECT_EQ(failed.error().kind, ErrorKind::kIo) << failed.error().message;
}

TEST_F(UserStatementsTest, ClearingTokensEmptiesActiveRowsOnly) {
  Exec(
      "INSERT INTO userinfo(name, icon, emailbox, create_time, external_id, status, token) "
      "VALUES ('a', '', '', '', 1, 0, 'ta'), ('b', '', '', '', 2, 0, 'tb'),"
      "       ('c', '', '', '', 3, 1, 'tc')");
  ASSERT_TRUE(store_.ClearAllLocalUserToken().has_value());
  EXPECT_TRUE(log_.Has("ClearAllLocalUserToken succeed"));
  EXPECT_FALSE(store_.GetLocalUserInfoByToken("ta").has_value());
  // The cleared rows are found by the empty token (callers refuse an empty token first).
  EXPECT_EQ(store_.GetLocalUserInfoByToken("").value().Name, "b");
  // An inactive row is neither cleared nor found.
  EXPECT_FALSE(store_.GetLocalUserInfoByToken("tc").has_value());
}

TEST_F(UserStatementsTest, StoredTextsAndTimesComeBackAsTheyWent) {
  struct Case {
    std::string name;
    std::string create_time;  // as stored
    Timestamp expected;
  };
  // This guards that the expected value really parsed; otherwise comparing against a zero time
  // would prove nothing.
  Timestamp with_fraction = Timestamp::ParseDbText("2024-03-05 14:07:09.123456789+08:00");
  ASSERT_FALSE(with_fraction.IsZero());
  std::vector<Case> cases = {
      {"x'); DROP TABLE userinfo; --", "2024-03-05 14:07:09.123456789+08:00", with_fraction},
      {"\"quoted\" and 'single'", "not a time", Timestamp()},
      {"", "", Timestamp()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Platform ids from 100 and tokens t0, t1, t2 keep the three rows apart.
    UserInfo user = PlatformUser(100 + static_cast<int64_t>(i), "t" + std::to_string(i));
    user.Name = cases[i].name;
    ASSERT_TRUE(store_.SaveUserInfo(user).has_value());
    // create_time is overwritten after the insert because SaveUserInfo always stores the current
    // time.
    Status s =
        store_.SharedHandle()->Exec("UPDATE userinfo SET create_time = '" + cases[i].create_time +
                                    "' WHERE id = " + std::to_string(user.Id));
    ASSERT_TRUE(s.has_value());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].create_time);
    UserInfo found = store_.GetLocalUserInfoByToken("t" + std::to_string(i)).value();
    EXPECT_EQ(found.Name, cases[i].name);
    // Text that cannot be read as a time, or empty text, reads back as the zero Timestamp instead
    // of failing the lookup.
    EXPECT_EQ(found.CreateTime, cases[i].expected);
  }
}

TEST_F(UserStatementsTest, NullInAMappedColumnFailsTheRead) {
  Exec(
      "INSERT INTO userinfo(name, icon, emailbox, create_time, external_id, token) "
      "VALUES ('n', NULL, '', '', 1, 'tn')");
  Result<UserInfo> user = store_.GetLocalUserInfoByToken("tn");
  ASSERT_FALSE(user.has_value());
  EXPECT_NE(user.error().message.find("icon"), std::string::npos) << user.error().message;
}

// Id, TaxCode and the owner fields keep their defaults.
CompanyInfo Folder(int64_t user, int64_t company, std::string folder, std::string sig) {
  return CompanyInfo{.Name = "name-" + std::to_string(company),
                     .UserId = user,
                     .CompanyId = company,
                     .CompanyName = "公司" + std::to_string(company),
                     .WatcherFolder = std::move(folder),
                     .Signature = std::move(sig)};
}

TEST_F(UserStatementsTest, FolderRowsAreReplacedPerUserAndCompany) {
  std::vector<CompanyInfo> rows = {Folder(5, 1, "/w/a", "sig-a"), Folder(5, 1, "/w/b", "sig-a"),
                                   Folder(5, 2, "/w/c", ""), Folder(6, 1, "/w/d", "sig-d")};
  for (size_t i = 0; i < rows.size(); ++i) {
    // The four inserts get ids 1 to 4 in order, and each id is written back into its record.
    ASSERT_EQ(store_.SaveCompanyInfo(rows[i]).value_or(-1), static_cast<int64_t>(i + 1));
    EXPECT_EQ(rows[i].Id, static_cast<int64_t>(i + 1));
  }
  Exec("UPDATE companyinfo SET status = 1 WHERE watch_folder = '/w/b'");

  std::vector<CompanyInfo> mine = store_.GetUserCompanyFolders(5).value();
  // User 5 keeps rows 1 and 3 active (row 2 was set to status 1), so two rows come back.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_TRUE(log_.Has("user id = 5 has 2 companies"));
  EXPECT_EQ(mine[0].WatcherFolder, "/w/a");
  EXPECT_EQ(mine[0].CompanyName, "公司1");
  EXPECT_EQ(mine[0].Name, "name-1");
  EXPECT_EQ(mine[0].UserId, 5);
  EXPECT_EQ(mine[0].CompanyId, 1);
  EXPECT_FALSE(mine[0].CreateTime.IsZero());
  // Not selected: id, signature, status.
  EXPECT_EQ(mine[0].Id, 0);
  EXPECT_EQ(mine[0].Signature, "");

  std::vector<CompanyInfo> all = store_.GetAllUserCompanyFolders().value();
  // Rows 1, 3 and 4 are active; they come in ascending id order.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(log_.Has("3 companies"));
  EXPECT_EQ(all[0].Id, 1);
  EXPECT_EQ(all[0].Signature, "sig-a");
  EXPECT_EQ(all[1].WatcherFolder, "/w/c");
  EXPECT_EQ(all[1].Signature, "");
  EXPECT_EQ(all[2].UserId, 6);

  ASSERT_TRUE(store_.CleartUserFolders(5, 1).has_value());
  // The delete ignores status, so it removes active row 1 and inactive row 2.
  EXPECT_TRUE(log_.Has("delete success, affected rows:2"));
  std::vector<CompanyInfo> left = store_.GetAllUserCompanyFolders().value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].WatcherFolder, "/w/c");
  EXPECT_EQ(left[1].WatcherFolder, "/w/d");

  Result<std::vector<CompanyInfo>> none = store_.GetUserCompanyFolders(404);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(UserStatementsTest, FolderRowsKeepTheirOwnerAndOlderRowsHaveNone) {
  // A database whose folder table is still of the form before owners were kept.
  const std::string old_path = (dir_.path() / "old.dat").string();
  {
    Store old = NewStore();
    std::shared_ptr<Database> db = old.GetSqliteDB("", old_path, SchemaScripts()).value();
    ASSERT_TRUE(db->Exec("INSERT INTO companyinfo(create_time, user_id, company_id, watch_folder) "
                         "VALUES ('', 5, 1, '/w/old')")
                    .has_value());
    // The store is closed so the file is released before another store opens it.
    old.CloseAll(std::chrono::seconds(5));
  }
  Store store = NewStore();
  ASSERT_TRUE(store.CreateLocalUserDB(old_path).has_value());
  std::vector<CompanyInfo> rows = store.GetAllUserCompanyFolders().value();
  ASSERT_EQ(rows.size(), 1u);
  // Opening through CreateLocalUserDB must add the owner columns; a row written before they
  // existed reads -1 for both.
  EXPECT_EQ(rows[0].OwnerUid, -1);
  EXPECT_EQ(rows[0].OwnerGid, -1);

  CompanyInfo mine = Folder(5, 2, "/w/new", "");
  mine.OwnerUid = 1001;
  mine.OwnerGid = 1002;
  ASSERT_TRUE(store.SaveCompanyInfo(mine).has_value());
  ASSERT_TRUE(store.SetFolderOwner(rows[0].Id, 1003, 1004).has_value());
  rows = store.GetAllUserCompanyFolders().value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].OwnerUid, 1003);
  EXPECT_EQ(rows[0].OwnerGid, 1004);
  EXPECT_EQ(rows[1].OwnerUid, 1001);
  EXPECT_EQ(rows[1].OwnerGid, 1002);
  store.CloseAll(std::chrono::seconds(5));

  // Opened again: the columns are there and nothing is added twice.
  Store again = NewStore();
  // A second opening must find the columns in place and leave the two rows unchanged.
  ASSERT_TRUE(again.CreateLocalUserDB(old_path).has_value());
  EXPECT_EQ(again.GetAllUserCompanyFolders().value().size(), 2u);
  again.CloseAll(std::chrono::seconds(5));
}

TEST_F(UserStatementsTest, FailingStatementsLogTheirLines) {
  // This row goes in before the triggers exist, so the delete below has a row for the trigger to
  // refuse.
  Exec("INSERT INTO companyinfo(create_time, user_id, company_id) VALUES ('', 5, 1)");
  Exec(
      "CREATE TRIGGER refuse_company BEFORE INSERT ON companyinfo "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON companyinfo "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
      "CREATE TRIGGER refuse_clear BEFORE UPDATE ON userinfo "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  // Inserting a user still works because the trigger on userinfo fires only on UPDATE.
  Exec(
      "INSERT INTO userinfo(name, icon, emailbox, create_time, external_id) "
      "VALUES ('a', '', '', '', 1)");
  CompanyInfo folder = Folder(5, 1, "/w/a", "");
  EXPECT_EQ(store_.SaveCompanyInfo(folder).value_or(-1), -1);
  EXPECT_FALSE(store_.CleartUserFolders(5, 1).has_value());
  EXPECT_FALSE(store_.ClearAllLocalUserToken().has_value());
  for (const char* line :
       {"save company info error: refused by test", "delete failed, err:refused by test",
        "ClearAllLocalUserToken failed, err:refused by test"}) {
    EXPECT_TRUE(log_.Has(line)) << line;
  }
}

}  // namespace
}  // namespace tally::store::testing
