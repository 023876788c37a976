#include "service/store/database.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "common/never_wait.h"

namespace tally::store {
namespace {
std::atomic<uint64_t> last_connection{0};
}  // namespace

Error SqliteError(sqlite3* db) {
  if (db == nullptr) return MakeError(ErrorKind::kIo, "out of memory", SQLITE_NOMEM);
  const int code = sqlite3_extended_errcode(db);
  const int primary = code & 0xff;
  const ErrorKind kind = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ErrorKind::kBusy
                         : primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH ||
                                 primary == SQLITE_RANGE || primary == SQLITE_TOOBIG
                             ? ErrorKind::kInvalidInput
                             : ErrorKind::kIo;
  return MakeError(kind, sqlite3_errmsg(db), code);
}

Lease::Lease(std::shared_ptr<Database> owner, sqlite3* db, uint64_t connection, bool writer)
    : owner_(std::move(owner)), db_(db), connection_(connection), writer_(writer) {}

Lease::Lease(Lease&& other) noexcept
    : owner_(std::move(other.owner_)),
      db_(std::exchange(other.db_, nullptr)),
      connection_(other.connection_),
      writer_(other.writer_) {}

Lease::~Lease() {
  if (owner_ != nullptr && db_ != nullptr) owner_->Give({db_, connection_}, writer_);
}

std::shared_ptr<Database> Database::Prepare(std::string path, std::string key_text) {
  return std::shared_ptr<Database>(new Database(std::move(path), std::move(key_text)));
}

Database::Database(std::string path, std::string key_text)
    : path_(std::move(path)), key_text_(std::move(key_text)) {}

Database::~Database() {
  for (const Pooled& p : idle_) sqlite3_close(p.db);
  OPENSSL_cleanse(key_text_.data(), key_text_.size());
}

Result<Lease> Database::Read(uint64_t preferred) { return Take(false, preferred); }

Result<Lease> Database::Write() { return Take(true, 0); }

Result<Lease> Database::Take(bool writer, uint64_t preferred) {
  TALLY_ASSERT_MAY_WAIT();  // a connection may be busy, and SQLite reads and writes a file
  if (writer) write_gate_.acquire();
  auto release_gate = [&] {
    if (writer) write_gate_.release();
  };
  {
    MutexLock lock(&mu_);
    if (closed_) {
      release_gate();
      return MakeError(ErrorKind::kClosed, "sql: database is closed");
    }
    if (!idle_.empty()) {
      // The connection asked for; else the most recently used one that was not the last asked
      // for (it stays for whoever asks for it again); else the most recently used.
      if (preferred != 0) favoured_ = preferred;
      size_t pick = idle_.size() - 1;
      for (size_t i = idle_.size(); i-- > 0;) {
        if (preferred != 0 ? idle_[i].connection == preferred
                           : idle_[i].connection != favoured_) {
          pick = i;
          break;
        }
      }
      const Pooled p = idle_[pick];
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
      return Lease(shared_from_this(), p.db, p.connection, writer);
    }
    ++open_;  // counted now so that Close and the idle limit see it
  }
  // Opening runs outside the pool lock: it reads the file's first page.
  sqlite3* db = nullptr;
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  Status configured =
      rc == SQLITE_OK ? ConfigureConnection(db, key_text_) : Status(SqliteError(db));
  if (!configured) {
    sqlite3_close(db);
    {
      MutexLock lock(&mu_);
      --open_;
    }
    release_gate();
    return configured.error();
  }
  return Lease(shared_from_this(), db, ++last_connection, writer);
}

void Database::Give(Pooled pooled, bool writer) {
  sqlite3* db = pooled.db;
  // A connection must never go back to the pool inside a transaction: the next user would
  // inherit its locks and its half-done work.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  bool keep = false;
  {
    MutexLock lock(&mu_);
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(pooled);
      keep = true;
    }
  }
  if (!keep) {
    // Counted down only once closed: whoever waits for every connection to close may end
    // the process, and the last close is the one that checkpoints the write-ahead log.
    sqlite3_close(db);
    {
      MutexLock lock(&mu_);
      --open_;
    }
    all_closed_.notify_all();
  }
  if (writer) write_gate_.release();
}

Status Database::Exec(std::string_view script) {
  Result<Lease> lease = Write();
  if (!lease) return lease.error();
  std::string text(script);
  if (sqlite3_exec(lease->get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteError(lease->get());
  }
  return Ok();
}

void Database::Close() {
  std::vector<Pooled> idle;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (const Pooled& p : idle) sqlite3_close(p.db);
  {
    MutexLock lock(&mu_);
    open_ -= idle.size();
  }
  all_closed_.notify_all();
}

bool Database::CloseAndWait(std::chrono::milliseconds limit) {
  Close();
  MutexLock lock(&mu_);
  return all_closed_.wait_for(lock.native(), limit, [this]() REQUIRES(mu_) { return open_ == 0; });
}

bool Database::closed() const {
  MutexLock lock(&mu_);
  return closed_;
}

size_t Database::open_connections() const {
  MutexLock lock(&mu_);
  return open_;
}

size_t Database::idle_connections() const {
  MutexLock lock(&mu_);
  return idle_.size();
}

}  // namespace tally::store
