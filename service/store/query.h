// The two shapes of a one-statement operation on a handle: a query whose rows are read into a
// list, and a writing statement whose count of changed rows is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/result.h"
#include "service/store/database.h"
#include "service/store/statement.h"

namespace tally::store {

// Runs a query on a connection already leased and reads its rows into a list, at most
// `max_rows` of them.
template <typename T, typename... Args>
Result<std::vector<T>> QueryOn(sqlite3* conn, const char* sql, Status (*read)(const Statement&, T&),
                               size_t max_rows, const Args&... args) {
  Result<Statement> st = Statement::Prepare(conn, sql);
  if (!st) return st.error();
  if (Status s = st->BindAll(args...); !s) return s.error();
  std::vector<T> rows;
  while (rows.size() < max_rows) {
    Result<bool> row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    T item;
    if (Status s = read(*st, item); !s) return s.error();
    rows.push_back(std::move(item));
  }
  return rows;
}

// Runs a query and reads its rows into a list, at most `max_rows` of them.
template <typename T, typename... Args>
Result<std::vector<T>> QueryRows(Database& db, const char* sql,
                                 Status (*read)(const Statement&, T&), size_t max_rows,
                                 const Args&... args) {
  Result<Lease> lease = db.Read();
  if (!lease) return lease.error();
  return QueryOn(lease->get(), sql, read, max_rows, args...);
}

template <typename T, typename... Args>
Result<std::vector<T>> QueryAll(Database& db, const char* sql, Status (*read)(const Statement&, T&),
                                const Args&... args) {
  return QueryRows(db, sql, read, SIZE_MAX, args...);
}

// Prepares and runs one writing statement under the write lease; gives what `outcome` reads
// from the finished statement while the lease is still held.
template <typename Outcome, typename... Args>
Result<int64_t> RunWriting(Database& db, const char* sql, Outcome outcome, const Args&... args) {
  Result<Lease> lease = db.Write();
  if (!lease) return lease.error();
  Result<Statement> st = Statement::Prepare(lease->get(), sql);
  if (!st) return st.error();
  if (Status s = st->BindAll(args...); !s) return s.error();
  if (Status s = st->Run(); !s) return s.error();
  return outcome(*st);
}

// Prepares and runs one writing statement; gives the number of changed rows.
template <typename... Args>
Result<int64_t> Change(Database& db, const char* sql, const Args&... args) {
  auto changes = [](const Statement& st) { return st.Changes(); };
  return RunWriting(db, sql, changes, args...);
}

// Prepares and runs one insert; gives the new row's id.
template <typename... Args>
Result<int64_t> Insert(Database& db, const char* sql, const Args&... args) {
  auto new_id = [](const Statement& st) { return st.LastInsertId(); };
  return RunWriting(db, sql, new_id, args...);
}

}  // namespace tally::store
