/*
 * Implements the fake notifier around one mutex guarding the watched folders, the refused folders
 * and a message queue. The test side calls Deliver, Gone and Fail, which queue a message and wake
 * the reader blocked in Next. Next marks the reader as waiting, which WaitIdle needs in order to
 * tell that every queued message was taken and dealt with. Close wakes every waiter.
 */
#include "tests/support/fake_folder_notifier.h"

#include <chrono>

#include "platform/path_rules.h"

namespace tally::testing {

FakeFolderNotifier::Factory FakeFolderNotifier::Once(std::unique_ptr<FakeFolderNotifier> notifier,
                                                     FakeFolderNotifier** seen) {
  *seen = notifier.get();
  // The move-only notifier sits in a shared holder so the returned std::function stays copyable;
  // the first call empties the holder, so any later call fails.
  auto held = std::make_shared<std::unique_ptr<FakeFolderNotifier>>(std::move(notifier));
  return [held]() -> Result<std::unique_ptr<platform::FolderNotifier>> {
    if (!*held) return MakeError("the fake notifier was handed over already");
    return std::unique_ptr<platform::FolderNotifier>(std::move(*held));
  };
}

Status FakeFolderNotifier::Add(std::string_view folder) {
  const std::string cleaned = platform::CleanPath(folder);
  std::lock_guard lock(mu_);
  // A refused folder returns its stored message and code and is not added to the watched set.
  if (auto it = refused_.find(cleaned); it != refused_.end()) return MakeError(it->second.first, it->second.second);
  watched_.insert(cleaned);
  return Ok();
}

Status FakeFolderNotifier::Remove(std::string_view folder) {
  const std::string cleaned = platform::CleanPath(folder);
  std::lock_guard lock(mu_);
  // Fails for a folder never added, or one already dropped by Remove or Gone.
  if (watched_.erase(cleaned) == 0) return MakeError("not watched: " + cleaned);
  return Ok();
}

void FakeFolderNotifier::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

platform::FolderMessage FakeFolderNotifier::Next() {
  std::unique_lock lock(mu_);
  // Set before waiting, with a notify, so WaitIdle sees the reader is back only after it finished
  // with the previous message.
  reader_waiting_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  reader_waiting_ = false;
  // Once closed, messages still in the queue are not returned.
  if (closed_) return {};  // kClosed
  platform::FolderMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// Callers already hold mu_; Push does not lock it itself.
void FakeFolderNotifier::Push(platform::FolderMessage m) {
  queue_.push_back(std::move(m));
  changed_.notify_all();
}

bool FakeFolderNotifier::Deliver(const std::string& path, uint32_t kinds) {
  std::lock_guard lock(mu_);
  // Matched on the parent folder: "/in/a.txt" is delivered only while "/in" is watched.
  if (watched_.count(platform::ParentDir(path)) == 0) return false;
  platform::FolderMessage m;
  m.type = platform::FolderMessage::Type::kEvent;
  m.path = path;
  m.kinds = kinds;
  Push(std::move(m));
  return true;
}

void FakeFolderNotifier::Gone(const std::string& folder) {
  std::lock_guard lock(mu_);
  // Erased by the name as given, without CleanPath, unlike Add and Remove.
  watched_.erase(folder);
  platform::FolderMessage m;
  m.type = platform::FolderMessage::Type::kGone;
  m.path = folder;
  Push(std::move(m));
}

void FakeFolderNotifier::Fail(const std::string& message) {
  std::lock_guard lock(mu_);
  platform::FolderMessage m;
  m.type = platform::FolderMessage::Type::kError;
  m.error = MakeError(message);
  Push(std::move(m));
}

void FakeFolderNotifier::RefuseAdd(const std::string& folder, const std::string& message,
                                   int code) {
  std::lock_guard lock(mu_);
  refused_[platform::CleanPath(folder)] = {message, code};
}

bool FakeFolderNotifier::WaitIdle() {
  std::unique_lock lock(mu_);
  // Idle means an empty queue with the reader back in Next, or a closed notifier.
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [this] { return closed_ || (queue_.empty() && reader_waiting_); });
}

bool FakeFolderNotifier::IsWatched(const std::string& folder) const {
  std::lock_guard lock(mu_);
  return watched_.count(platform::CleanPath(folder)) > 0;
}

std::set<std::string> FakeFolderNotifier::Watched() const {
  std::lock_guard lock(mu_);
  return watched_;
}

}  // namespace tally::testing
