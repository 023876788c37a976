// Connection settings of the encrypted store. The key comes first: SQLCipher must have it
// before anything reads the file. The raw-key form skips SQLCipher's own key derivation; the
// other cipher settings stay the library's defaults apart from the page size.
//
// The journal is a write-ahead log with `synchronous = NORMAL`: a commit is one append to
// "rspa.dat-wal" without a flush, and only checkpoints flush. A commit survives the process
// being killed at any point; a power cut can lose the last moments of results, which the
// start-up recovery of unfinished archives puts right. SQLCipher encrypts the log's pages with
// the database key, so neither side file holds plain text. The last connection to close
// checkpoints the log and removes both side files.
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <string>

#include "service/store/database.h"
#include "service/store/db_key.h"

namespace tally::store {

Status ConfigureConnection(sqlite3* db, std::string_view key_text) {
  std::string pragmas = RawKeyPragma(key_text);
  pragmas += "PRAGMA cipher_page_size = 1024;";
  int rc = sqlite3_busy_timeout(db, Database::kBusyTimeoutMs);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  // The key pragma's text holds the key: scrub our copy.
  OPENSSL_cleanse(pragmas.data(), pragmas.size());
  if (rc != SQLITE_OK) return SqliteError(db);
  // The first statement that reads the file: a wrong key fails here.
  rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
                    nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db);
  return Ok();
}

}  // namespace tally::store
