// A prepared statement on a leased connection: parameters are always bound, never spliced
// into the text. Points in time travel as the database's time text (Timestamp::ToDbText).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/timestamp.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tally::store {

class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds the parameters in order, starting at the first.
  template <typename... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? Bind(++index, args) : status), ...);
    return status;
  }
  Status Bind(int index, int64_t value);
  Status Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Status Bind(int index, std::string_view value);
  Status Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Status Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Status Bind(int index, const Timestamp& value);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, for statements without rows.
  Status Run();
  // Makes the statement ready to run again (bindings are kept until rebound).
  void Reset();

  // Rows changed by the last statement run on this connection.
  int64_t Changes() const;
  int64_t LastInsertId() const;

  int ColumnCount() const;
  std::string_view ColumnName(int col) const;

 private:
  friend class RowReader;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Reads the columns of the current row into fields. A NULL in a column that maps to a field
// cannot be read: the first one is kept as the reader's error, and the field is left as it was.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}
  void Int(int col, int64_t& out);
  void Text(int col, std::string& out);
  // A text that does not parse as the database's time text reads as the zero time.
  void Time(int col, Timestamp& out);
  // The same by column name; nothing happens when the row has no column of that name (the
  // statement did not select it).
  void Int(std::string_view column, int64_t& out);
  void Text(std::string_view column, std::string& out);
  void Time(std::string_view column, Timestamp& out);

  Status status() const { return status_; }

 private:
  int Find(std::string_view column) const;  // -1 when absent
  bool IsNull(int col, std::string_view kind);
  const Statement& st_;
  Status status_;
};

}  // namespace tally::store
