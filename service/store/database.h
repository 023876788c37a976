// One database handle: a pool of connections to one SQLCipher file, all opened with the same
// key and settings. Connections are opened on demand (any number at once), at most four idle
// ones are kept for reuse, and none expires. Four: the handler pool runs four requests at once
// (the main view's loads), and a connection that is closed takes its page cache and its
// remembered counts (CountMemo) with it.
//
// Thread safety: every member may be called from any thread. A connection is used by one
// thread at a time (the one holding its Lease). Writers of this process queue on the handle's
// write gate before they touch the file, so they never meet each other's lock; SQLite's busy
// wait (5000 ms) orders them against readers and against other processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"

struct sqlite3;

namespace tally::store {

// How each connection is set up after it is opened (the cipher pragmas, the busy wait).
// Kept apart so that the benchmark can run the same statements on a plain SQLite file.
Status ConfigureConnection(sqlite3* db, std::string_view key_text);

class Database;

// A connection taken from the pool; returned to it when the lease ends.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  sqlite3* get() const { return db_; }
  // The connection's number: no other connection of this process ever has it.
  uint64_t connection() const { return connection_; }

 private:
  friend class Database;
  Lease(std::shared_ptr<Database> owner, sqlite3* db, uint64_t connection, bool writer);
  std::shared_ptr<Database> owner_;
  sqlite3* db_;
  uint64_t connection_;
  bool writer_;  // holds the owner's write gate
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr size_t kMaxIdle = 4;

  // Prepares the handle; nothing touches the file until the first lease.
  static std::shared_ptr<Database> Prepare(std::string path, std::string key_text);
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }

  // A connection for statements that only read: the idle one numbered `preferred` when it is
  // idle (it keeps its page cache and what CountMemo remembers on it), else any. Leases that
  // name none leave the connection last asked for alone while another one is idle.
  Result<Lease> Read(uint64_t preferred = 0);
  // A connection for statements that write; waits until no other writer of this handle runs.
  Result<Lease> Write();

  // Runs a text of one or more statements on a writer connection.
  Status Exec(std::string_view script);

  // Closes the idle connections; connections in use are closed when their leases end, and
  // every later lease fails.
  void Close();
  // Close, then waits up to `limit` for the leased connections to come back; true when every
  // connection is closed (the last one checkpointed the write-ahead log and removed it).
  bool CloseAndWait(std::chrono::milliseconds limit);
  bool closed() const;

  // Connections currently open (idle and leased); for tests and diagnostics.
  size_t open_connections() const;
  size_t idle_connections() const;

 private:
  friend class Lease;
  Database(std::string path, std::string key_text);
  struct Pooled {
    sqlite3* db;
    uint64_t connection;
  };
  Result<Lease> Take(bool writer, uint64_t preferred) EXCLUDES(mu_);
  void Give(Pooled pooled, bool writer) EXCLUDES(mu_);

  const std::string path_;
  std::string key_text_;  // secret: never logged, scrubbed when the handle goes

  mutable Mutex mu_;
  std::condition_variable all_closed_;  // signalled when open_ reaches 0 after Close
  std::vector<Pooled> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  uint64_t favoured_ GUARDED_BY(mu_) = 0;  // the connection last asked for by number
  bool closed_ GUARDED_BY(mu_) = false;

  std::binary_semaphore write_gate_{1};  // held by the one writer lease of this process
};

// The error of a failed SQLite call on `db`, with its message and extended code.
Error SqliteError(sqlite3* db);

}  // namespace tally::store
