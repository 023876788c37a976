/*
 * Opens encrypted database files with keys derived from their names and device identifiers, caches
 * each handle under its full path, and keeps one as the shared handle. CreateLocalUserDB opens
 * through GetSqliteDB, which runs the schema scripts on a new handle. If that fails, it
 * re-encrypts a file keyed by the previous identifier once, then adds the owner columns and swaps
 * the shared handle. cache_mu_ guards cache_ and shared_, and waits on closing happen outside it.
 */
#include "service/store/store.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/log.h"
#include "service/store/schema.h"

namespace tally::store {

Store::Store(KeyFormats formats, DeviceIdSource device_id, DeviceIdSource previous_device_id)
    : formats_(std::move(formats)),
      device_id_(std::move(device_id)),
      previous_device_id_(std::move(previous_device_id)) {}

Store::Store(const Settings& settings, DeviceIdSource device_id, DeviceIdSource previous_device_id)
    : Store(KeyFormats{settings.db_key_format_1, settings.db_key_format_2}, std::move(device_id),
            std::move(previous_device_id)) {}

Status Store::CreateLocalUserDB(const std::string& path) {
  Result<std::shared_ptr<Database>> db = GetSqliteDB("", path, SchemaScripts());
  // The retry runs only when the re-encryption succeeded, so a file failing for any other reason
  // returns the first error.
  if (!db && RekeyFromPreviousDevice(path)) db = GetSqliteDB("", path, SchemaScripts());
  if (!db) {
    TLOG("GetSqliteDB error: {}", db.error().message);
    return db.error();
  }
  if (Status upgraded = AddOwnerColumns(**db); !upgraded) {
    TLOG("add the folder owner columns to {:?} failed, error {}", path, upgraded.error().message);
    (*db)->Close();
    return upgraded.error();
  }
  std::shared_ptr<Database> previous;
  {
    MutexLock lock(&cache_mu_);
    // Reopening the path already shared returns the same cached handle, so nothing is swapped or
    // closed.
    if (shared_ != *db) {
      previous = std::exchange(shared_, *db);
      // A closed handle must not be handed out again from the cache.
      std::erase_if(cache_, [&](const auto& entry) { return entry.second == previous; });
    }
  }
  if (previous != nullptr) previous->Close();
  return Ok();
}

Result<std::shared_ptr<Database>> Store::GetSqliteDB(const std::string& prefix,
                                                     const std::string& name,
                                                     const std::vector<std::string>& statements) {
  MutexLock lock(&cache_mu_);
  if (name.empty()) {
    if (shared_ == nullptr) return MakeError(ErrorKind::kClosed, "sqlite database");
    return shared_;
  }
  std::string full = prefix + name;
  // A cache hit runs none of `statements`.
  if (auto it = cache_.find(full); it != cache_.end()) return it->second;

  // The C API reads the name only up to its first NUL, so such a name would open another file.
  if (full.find('\0') != std::string::npos) {
    Error error = MakeError("invalid database name: it holds a NUL character");
    TLOG("open database file {:?} failed, error: {}", full, error.message);
    return error;
  }
  // The key comes from `name` alone; the prefix only chooses the file.
  std::shared_ptr<Database> db = Database::Prepare(full, DeriveKeyText(name, formats_, device_id_));
  for (const std::string& script : statements) {
    if (Status s = db->Exec(script); !s) {
      TLOG("init database {:?} failed, error {}", full, s.error().message);
      db->Close();
      return s.error();
    }
  }
  cache_.emplace(full, db);
  return db;
}

bool Store::RekeyFromPreviousDevice(const std::string& path) {
  if (!previous_device_id_ || !std::filesystem::exists(path)) return false;
  const std::string previous = previous_device_id_();
  const std::string current = device_id_();
  // Equal identifiers give the key that just failed.
  if (previous == current) return false;
  std::shared_ptr<Database> old =
      Database::Prepare(path, DeriveKeyText(path, formats_, [&previous] { return previous; }));
  std::string new_key = DeriveKeyText(path, formats_, [&current] { return current; });
  // Reading the schema proves the previous key before anything is rewritten.
  std::string script = "SELECT count(*) FROM sqlite_master;" + RawRekeyPragma(new_key);
  Status rekeyed = old->Exec(script);
  // Both wipes run before the result is checked, so the key text is cleared on either path.
  OPENSSL_cleanse(script.data(), script.size());
  OPENSSL_cleanse(new_key.data(), new_key.size());
  old->Close();
  if (!rekeyed) return false;
  TLOG("database {:?} re-encrypted under the key of this installation's device identifier", path);
  return true;
}

bool Store::CloseAll(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Database>> handles;
  {
    MutexLock lock(&cache_mu_);
    for (auto& [name, db] : cache_) handles.push_back(db);
    if (shared_ != nullptr) handles.push_back(shared_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (const auto& db : handles) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The call comes before `&& all`, so every handle is closed even after one fails. Each handle
    // gets what remains of one deadline: with a 5 s limit and 3 s spent on the first, the next
    // gets about 2 s, and 0 once the deadline has passed.
    all = db->CloseAndWait(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

std::shared_ptr<Database> Store::SharedHandle() const {
  MutexLock lock(&cache_mu_);
  return shared_;
}

Result<std::shared_ptr<Database>> Store::Shared() const {
  std::shared_ptr<Database> db = SharedHandle();
  if (db == nullptr) return MakeError(ErrorKind::kClosed, "sqlite database");
  return db;
}

}  // namespace tally::store
