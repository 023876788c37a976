// Statements on the tables "userinfo" and "companyinfo". Each operation is one statement on
// the shared handle; none uses a transaction.
#include <fmt/format.h>

#include "common/log.h"
#include "service/store/query.h"
#include "service/store/store.h"

namespace tally::store {
namespace {

using model::CompanyInfo;
using model::UserInfo;

// The lookup matches only active rows (status 0) and puts the highest id first, so when several
// active rows share a token the newest one wins. With ids 1 and 2 active and id 3 at status 1, all
// holding "shared", it returns id 2.
constexpr char kSelectUserByToken[] =
    "SELECT * FROM 'userinfo' WHERE token=? AND status=0 ORDER BY id DESC";
// Every active row gets the empty token, so afterwards a lookup by "" matches those rows; rows
// with another status keep their tokens.
constexpr char kClearTokens[] = "UPDATE userinfo SET token=\"\" WHERE status=0";
// The row is matched by external_id, which is UserInfo::UserId, and only while active;
// create_time, id and status stay as they are. The placeholders run token, username, name,
// telephone, emailbox, icon, external_id, and the arguments in UpdateUserInfo must follow that
// order.
constexpr char kUpdateUser[] =
    "UPDATE userinfo SET token=?, username=?,\n\tname=?, telephone=?, emailbox=?, icon=? \n\t"
    "WHERE external_id=? AND status=0";
// The eight values are bound in this column order by SaveUserInfo; id and status are not set by
// this statement.
constexpr char kInsertUser[] =
    "INSERT INTO userinfo(\n\t\tcreate_time,\n\t\tusername,name, icon, telephone, emailbox,\n\t\t"
    "token,\n\t\texternal_id\n\t) values(?,?,?,?,?,?,?,?)";
// This statement deletes every row of the user and company pair whatever its status. In the tests,
// two rows for (5, 1), one of them at status 1, give two affected rows.
constexpr char kDeleteFolders[] = "DELETE FROM  companyinfo WHERE user_id=$1 AND company_id=$2";
// The owner columns are not part of this insert; SaveCompanyInfo writes them afterwards with
// kSetFolderOwner.
constexpr char kInsertCompany[] =
    "INSERT INTO companyinfo(\n\t\tcreate_time,\n\t\tname,\n\t\tcompany_id,\n\t\tcompany_name,"
    "\n\t\ttax_code,\n\t\tuser_id,\n\t\twatch_folder,\n\t\tsig\n\t) values(?,?,?,?,?,?,?,?)";
// The column list leaves out id, sig, status and the owner columns, so the record fields for those
// keep their defaults (Id 0, Signature empty in the tests).
constexpr char kSelectUserFolders[] =
    "SELECT create_time,name,user_id,company_id,company_name,tax_code,watch_folder FROM "
    "'companyinfo'  WHERE user_id=? AND status=0";
constexpr char kSelectAllFolders[] = "SELECT * FROM 'companyinfo' WHERE status=0 ORDER BY id ASC";
// Both SaveCompanyInfo and SetFolderOwner use this statement, binding uid, gid and row id in that
// order.
constexpr char kSetFolderOwner[] = "UPDATE companyinfo SET owner_uid=?, owner_gid=? WHERE id=?";

// Maps the current row onto a user record, column by column, by column name.
Status ReadUser(const Statement& st, UserInfo& u) {
  // A NULL in a mapped column makes status() an error whose message names that column, as the test
  // with a NULL icon shows.
  RowReader r(st);
  r.Int("id", u.Id);
  r.Text("name", u.Name);
  r.Text("username", u.UserName);
  r.Text("icon", u.Icon);
  r.Text("telephone", u.Telephone);
  r.Text("emailbox", u.Email);
  r.Time("create_time", u.CreateTime);
  r.Int("external_id", u.UserId);
  r.Int("status", u.Status);
  r.Text("token", u.Token);
  return r.status();
}

// Maps a folder row by column name; it serves both the narrow per-user select and the full select
// of all folders.
Status ReadCompany(const Statement& st, CompanyInfo& f) {
  RowReader r(st);
  r.Int("id", f.Id);
  r.Time("create_time", f.CreateTime);
  r.Text("name", f.Name);
  r.Int("company_id", f.CompanyId);
  r.Text("tax_code", f.TaxCode);
  r.Int("user_id", f.UserId);
  r.Text("watch_folder", f.WatcherFolder);
  r.Text("sig", f.Signature);
  r.Int("status", f.Status);
  r.Text("company_name", f.CompanyName);
  r.Int("owner_uid", f.OwnerUid);
  r.Int("owner_gid", f.OwnerGid);
  return r.status();
}

}  // namespace

// The lambda yields either the error from getting the handle or from the query, or the rows. An
// empty result is turned into a kNotFound error, so callers can tell a token nobody holds from a
// failing store (kIo in the tests).
Result<UserInfo> Store::GetLocalUserInfoByToken(const std::string& token) {
  Result<std::vector<UserInfo>> users = [&]() -> Result<std::vector<UserInfo>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    return QueryRows<UserInfo>(**db, kSelectUserByToken, &ReadUser, 1, token);
  }();
  if (users && users->empty()) users = MakeError(ErrorKind::kNotFound, "sql: no rows in result set");
  if (!users) {
    TLOG("not found user, err:{}", users.error().message);
    return users.error();
  }
  // The first row is the one with the highest id, because of the ORDER BY.
  UserInfo& user = users->front();
  TLOG("find users: {} {}", user.Name, user.UserName);
  return std::move(user);
}

// This succeeds even when no row was changed.
Status Store::ClearAllLocalUserToken() {
  Result<int64_t> changed = [&]() -> Result<int64_t> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    return Change(**db, kClearTokens);
  }();
  if (!changed) {
    TLOG("ClearAllLocalUserToken failed, err:{}", changed.error().message);
    return changed.error();
  }
  TLOG("ClearAllLocalUserToken succeed");
  return Ok();
}

Status Store::UpdateUserInfo(const UserInfo& u) {
  Result<std::shared_ptr<Database>> db = Shared();
  if (!db) return db.error();
  Result<int64_t> changed = Change(**db, kUpdateUser, u.Token, u.UserName, u.Name, u.Telephone,
                                   u.Email, u.Icon, u.UserId);
  if (!changed) return changed.error();
  // Zero affected rows means no active row has this external_id. The error carries no kind, and
  // callers such as the log-in sequence answer it by inserting.
  if (*changed == 0) {
    Error error = MakeError(fmt::format("not found user id {}", u.UserId));
    TLOG("{}", error.message);
    return error;
  }
  TLOG("update success, affected rows:{}", *changed);
  return Ok();
}

Result<int64_t> Store::SaveUserInfo(UserInfo& u) {
  Result<std::shared_ptr<Database>> db = Shared();
  if (!db) return db.error();
  // The write lease is held through the insert and the read of LastInsertId, so the id read is
  // that of this insert.
  Result<Lease> lease = (*db)->Write();
  if (!lease) {
    TLOG("SaveUserInfo {}", lease.error().message);
    return lease.error();
  }
  Result<Statement> st = Statement::Prepare(lease->get(), kInsertUser);
  if (!st) {
    TLOG("SaveUserInfo {}", st.error().message);
    return st.error();
  }
  Timestamp now = Timestamp::Now();
  if (Status s =
          st->BindAll(now, u.UserName, u.Name, u.Icon, u.Telephone, u.Email, u.Token, u.UserId);
      !s) {
    return s.error();
  }
  if (Status s = st->Run(); !s) return s.error();
  // The new id is written back into the caller's record as well as returned.
  u.Id = st->LastInsertId();
  TLOG("insert user success, {}", model::GoSyntax(u));
  return u.Id;
}

Status Store::CleartUserFolders(int64_t user_id, int64_t company_id) {
  Result<int64_t> changed = [&]() -> Result<int64_t> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    return Change(**db, kDeleteFolders, user_id, company_id);
  }();
  if (!changed) {
    TLOG("delete failed, err:{}", changed.error().message);
    return changed.error();
  }
  TLOG("delete success, affected rows:{}", *changed);
  return Ok();
}

Result<int64_t> Store::SaveCompanyInfo(CompanyInfo& f) {
  Result<std::shared_ptr<Database>> db = Shared();
  if (!db) return db.error();
  Result<Lease> lease = (*db)->Write();
  // A lease failure is folded into st, so both failures take the single "first error" log line.
  Result<Statement> st =
      lease ? Statement::Prepare(lease->get(), kInsertCompany) : Result<Statement>(lease.error());
  if (!st) {
    TLOG("save company info first error: {}", st.error().message);
    return st.error();
  }
  Timestamp now = Timestamp::Now();
  Status s = st->BindAll(now, f.Name, f.CompanyId, f.CompanyName, f.TaxCode, f.UserId,
                         f.WatcherFolder, f.Signature);
  // Each step runs only if the one before succeeded, so a failing bind, insert or owner update all
  // end at the one log line below.
  if (s) s = st->Run();
  if (s) {
    f.Id = st->LastInsertId();
    // Under the same lease: no other writer comes between the row and its owner.
    Result<Statement> owner = Statement::Prepare(lease->get(), kSetFolderOwner);
    // If preparing the owner update fails, its error becomes s and the Run below is skipped.
    s = owner ? owner->BindAll(f.OwnerUid, f.OwnerGid, f.Id) : Status(owner.error());
    if (s) s = owner->Run();
  }
  if (!s) {
    TLOG("save company info error: {}", s.error().message);
    return s.error();
  }
  return f.Id;
}

// Zero affected rows, for example an unknown row id, still returns Ok.
Status Store::SetFolderOwner(int64_t row_id, int64_t uid, int64_t gid) {
  Result<int64_t> changed = [&]() -> Result<int64_t> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    return Change(**db, kSetFolderOwner, uid, gid, row_id);
  }();
  if (!changed) {
    TLOG("set the owner of folder row {} failed, err:{}", row_id, changed.error().message);
    return changed.error();
  }
  return Ok();
}

Result<std::vector<CompanyInfo>> Store::GetUserCompanyFolders(int64_t user_id) {
  Result<std::vector<CompanyInfo>> rows = [&]() -> Result<std::vector<CompanyInfo>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    // No rows is a success with an empty vector, unlike the token lookup.
    return QueryAll<CompanyInfo>(**db, kSelectUserFolders, &ReadCompany, user_id);
  }();
  if (!rows) {
    TLOG("get failed, err:{}", rows.error().message);
    return rows.error();
  }
  TLOG("user id = {} has {} companies", user_id, rows->size());
  return rows;
}

Result<std::vector<CompanyInfo>> Store::GetAllUserCompanyFolders() {
  Result<std::vector<CompanyInfo>> rows = [&]() -> Result<std::vector<CompanyInfo>> {
    Result<std::shared_ptr<Database>> db = Shared();
    if (!db) return db.error();
    return QueryAll<CompanyInfo>(**db, kSelectAllFolders, &ReadCompany);
  }();
  if (!rows) {
    TLOG("get failed, err:{}", rows.error().message);
    return rows.error();
  }
  TLOG("{} companies", rows->size());
  return rows;
}

}  // namespace tally::store
