/*
 * Implements CountMemo. Count wraps CountInTransaction in BEGIN and COMMIT. CountInTransaction
 * reads data_version and the connection's total changes, then gives back the remembered value when
 * the same query and key match both of them. Otherwise it runs the query and records it for that
 * connection.
 */
#include "service/store/count_memo.h"

#include <sqlite3.h>

#include <optional>

#include "service/store/statement.h"

namespace tally::store {
namespace {

// Returns the first column of the first row, or 0 when there is no row; a non-null key is bound to
// parameter 1.
Result<int64_t> ReadOne(sqlite3* db, const char* sql, const int64_t* key) {
  Result<Statement> st = Statement::Prepare(db, sql);
  if (!st) return st.error();
  if (key != nullptr) {
    if (Status s = st->Bind(1, *key); !s) return s.error();
  }
  Result<bool> row = st->Step();
  if (!row) return row.error();
  int64_t value = 0;
  if (*row) {
    RowReader r(*st);
    r.Int(0, value);
    if (!r.status()) return r.status().error();
  }
  return value;
}

Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SqliteError(db);
  return Ok();
}

}  // namespace

Result<int64_t> CountMemo::Count(const Lease& lease, const char* sql, int64_t key) {
  // The version and the count must see the same snapshot: one read transaction holds both
  // (the pool rolls back a connection given back inside one).
  if (Status s = Exec(lease.get(), "BEGIN"); !s) return s.error();
  Result<int64_t> value = CountInTransaction(lease, sql, key);
  if (!value) return value.error();
  if (Status s = Exec(lease.get(), "COMMIT"); !s) return s.error();
  return value;
}

Result<int64_t> CountMemo::CountInTransaction(const Lease& lease, const char* sql, int64_t key) {
  sqlite3* db = lease.get();
  Result<int64_t> version = ReadOne(db, "PRAGMA data_version", nullptr);
  if (!version) return version.error();
  const int64_t changes = sqlite3_total_changes(db);
  std::optional<int64_t> remembered;
  {
    MutexLock lock(&mu_);
    auto it = by_connection_.find(lease.connection());
    // The query is matched by pointer, not by text.
    if (it != by_connection_.end() && it->second.sql == sql && it->second.key == key &&
        it->second.data_version == *version && it->second.changes == changes) {
      remembered = it->second.value;
    }
  }
  Result<int64_t> value = remembered ? Result<int64_t>(*remembered) : ReadOne(db, sql, &key);
  if (!value) return value.error();
  MutexLock lock(&mu_);
  // Set on a hit as well as a miss, so Preferred names this connection.
  last_ = lease.connection();
  if (!remembered) {
    // Once 64 connections are remembered, every entry is dropped, even if this connection already
    // had one.
    if (by_connection_.size() >= kMaxEntries) by_connection_.clear();
    by_connection_[lease.connection()] = Entry{sql, key, *version, changes, *value};
  }
  return value;
}

uint64_t CountMemo::Preferred() {
  MutexLock lock(&mu_);
  return last_;
}

}  // namespace tally::store
