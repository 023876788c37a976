// One lock per key, made when first needed and dropped when nobody holds or waits for it:
// callers with the same key run one after the other, callers with different keys side by
// side. Thread-safe.
//
//   KeyedMutex locks;
//   { KeyedMutex::Guard g = locks.Lock("c501@u10001"); ... }
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

namespace tally::api {

class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->Unlock(key_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  // Waits until no other guard of `key` exists.
  Guard Lock(const std::string& key);

  // Keys with a holder or a waiter (tests and diagnostics).
  size_t Size() const;

 private:
  struct Entry {
    // Taken in Lock and let go in Unlock, through a Guard: a plain std::mutex, since the
    // analysis follows a lock only within one function.
    std::mutex mu;
    size_t users = 0;  // holders and waiters; guarded by KeyedMutex::mu_
  };
  void Unlock(const std::string& key) EXCLUDES(mu_);

  mutable Mutex mu_;  // also guards every Entry::users
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace tally::api
