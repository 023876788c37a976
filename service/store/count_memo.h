// Counts that are scans (the number of a user's archives reads every archive row of the user:
// milliseconds at 100,000 archives, and the main view asks for it at every load), remembered
// per connection with the state of the file they were counted in: PRAGMA data_version, which
// changes when any other connection (of this process or another) commits, and the connection's
// own number of changed rows. While both are unchanged the file holds what it held, and the
// remembered number is given again without the scan; anything else counts afresh.
//
// Thread-safe. Remembers the last count of each connection, forgotten all at once when many
// connections have come and gone; the caller asks the pool for the connection that counted
// last (Preferred), so one connection does the counting while the file stays unchanged.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/mutex.h"
#include "common/result.h"
#include "service/store/database.h"

namespace tally::store {

class CountMemo {
 public:
  // The one integer that `sql` (with `key` bound to its only parameter) gives on the lease's
  // connection, read in one read transaction with the state it is checked against.
  Result<int64_t> Count(const Lease& lease, const char* sql, int64_t key);
  // The same inside a read transaction that the caller has begun on the lease's connection
  // (and ends): what else the caller reads there sees the snapshot the count was taken in.
  Result<int64_t> CountInTransaction(const Lease& lease, const char* sql, int64_t key);
  // The connection that counted last (0 before any): counting there again is the likeliest
  // to find the number remembered.
  uint64_t Preferred();

 private:
  struct Entry {
    const char* sql;
    int64_t key;
    int64_t data_version;
    int64_t changes;
    int64_t value;
  };
  static constexpr size_t kMaxEntries = 64;

  Mutex mu_;
  std::unordered_map<uint64_t, Entry> by_connection_ GUARDED_BY(mu_);
  uint64_t last_ GUARDED_BY(mu_) = 0;
};

}  // namespace tally::store
