// Connection settings of the encrypted store. The key comes first: SQLCipher must have it
// before anything reads the file. The raw-key form skips SQLCipher's own key derivation; the
// other cipher settings stay the library's defaults apart from the page size.
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <string>

#include "service/store/database.h"
#include "service/store/db_key.h"

namespace tally::store {

Status ConfigureConnection(sqlite3* db, std::string_view key_text) {
  std::string pragmas = RawKeyPragma(key_text);
  pragmas += "PRAGMA cipher_page_size = 1024;";
  int rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  // The key pragma's text holds the key: scrub our copy.
  OPENSSL_cleanse(pragmas.data(), pragmas.size());
  if (rc != SQLITE_OK) return SqliteError(db);
  if (sqlite3_busy_timeout(db, Database::kBusyTimeoutMs) != SQLITE_OK) return SqliteError(db);
  return Ok();
}

}  // namespace tally::store
