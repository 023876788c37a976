// The plain counterpart of the store's connection settings, for the benchmark only: no key,
// the same page size and busy wait, so that the statements meet the same file layout.
#include <sqlite3.h>

#include "service/store/database.h"

namespace tally::store {

Status ConfigureConnection(sqlite3* db, std::string_view) {
  if (sqlite3_exec(db, "PRAGMA page_size = 1024;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteError(db);
  }
  if (sqlite3_busy_timeout(db, Database::kBusyTimeoutMs) != SQLITE_OK) return SqliteError(db);
  return Ok();
}

}  // namespace tally::store
