#include "service/api/keyed_mutex.h"

namespace tally::api {

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  std::shared_ptr<Entry> entry;
  {
    MutexLock lock(&mu_);
    std::shared_ptr<Entry>& slot = entries_[key];
    if (slot == nullptr) slot = std::make_shared<Entry>();
    ++slot->users;
    entry = slot;
  }
  entry->mu.lock();  // outside mu_: other keys are not held up while this one waits
  return Guard(this, key);
}

void KeyedMutex::Unlock(const std::string& key) {
  MutexLock lock(&mu_);
  auto it = entries_.find(key);
  std::shared_ptr<Entry> entry = it->second;
  entry->mu.unlock();
  if (--entry->users == 0) entries_.erase(it);
}

size_t KeyedMutex::Size() const {
  MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace tally::api
