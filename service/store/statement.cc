/*
 * Wraps SQLite's statement API: Prepare compiles text on a connection, Bind and BindAll fill
 * parameters, Step or Run execute it, and RowReader copies the current row into fields. A
 * Statement owns its sqlite3_stmt and finalizes it when destroyed, and a move leaves the source
 * empty. Each failure becomes an Error built from the connection it was prepared on.
 */
#include "service/store/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "service/store/database.h"

namespace tally::store {

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    // SQLite may leave stmt null on failure, and sqlite3_finalize accepts null.
    sqlite3_finalize(stmt);
    return SqliteError(db);
  }
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return SqliteError(db_);
  return Ok();
}

Status Statement::Bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before Step.
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return SqliteError(db_);
  }
  return Ok();
}

Status Statement::Bind(int index, const Timestamp& value) { return Bind(index, value.ToDbText()); }

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, so it describes the failed step.
  Error error = SqliteError(db_);
  sqlite3_reset(stmt_);
  return error;
}

Status Statement::Run() {
  for (;;) {
    Result<bool> row = Step();
    if (!row) return row.error();
    if (!*row) return Ok();
  }
}

void Statement::Reset() { sqlite3_reset(stmt_); }

// Counts the connection's latest change, so it must be read before another statement runs there.
int64_t Statement::Changes() const { return sqlite3_changes(db_); }

int64_t Statement::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool RowReader::IsNull(int col, std::string_view kind) {
  // Only the first NULL is recorded, because status_ is replaced only while it holds success. True
  // is returned either way, so the caller leaves its field as it was.
  if (sqlite3_column_type(st_.stmt_, col) != SQLITE_NULL) return false;
  if (status_) {
    status_ = MakeError(fmt::format("column {} ({:?}): NULL cannot be read as {}", col,
                                    std::string(st_.ColumnName(col)), kind));
  }
  return true;
}

void RowReader::Int(int col, int64_t& out) {
  if (IsNull(col, "an integer")) return;
  out = sqlite3_column_int64(st_.stmt_, col);
}

void RowReader::Text(int col, std::string& out) {
  if (IsNull(col, "a text")) return;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_.stmt_, col));
  // The byte count is read after the text call and gives that text's length, so embedded NULs are
  // kept.
  out.assign(text, static_cast<size_t>(sqlite3_column_bytes(st_.stmt_, col)));
}

void RowReader::Time(int col, Timestamp& out) {
  if (IsNull(col, "a point in time")) return;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_.stmt_, col));
  out = Timestamp::ParseDbText(
      std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(st_.stmt_, col))));
}

int RowReader::Find(std::string_view column) const {
  for (int c = 0; c < st_.ColumnCount(); ++c) {
    // With duplicate names the first wins; for "SELECT id, name", Find("name") gives 1.
    if (st_.ColumnName(c) == column) return c;
  }
  return -1;
}

void RowReader::Int(std::string_view column, int64_t& out) {
  if (int c = Find(column); c >= 0) Int(c, out);
}

void RowReader::Text(std::string_view column, std::string& out) {
  if (int c = Find(column); c >= 0) Text(c, out);
}

void RowReader::Time(std::string_view column, Timestamp& out) {
  if (int c = Find(column); c >= 0) Time(c, out);
}

}  // namespace tally::store
