/*
 * Tracks files whose events are still settling. PendingFiles maps each full path to a
 * WatcherPathEvent, and each record runs a one-shot asio timer that every new event re-arms. On
 * expiry the handler copies the record's state under its lock and posts HandOn to the thread pool,
 * which logs, calls OnSettled and then removes the map entry. A generation counter, bumped by
 * every arm and by Cancel, makes stale expiries return.
 */
#include "service/watch/watch_pending.h"


#include "common/log.h"
#include "platform/path_rules.h"

namespace tally::watch {

std::shared_ptr<WatcherPathEvent> PendingFiles::Find(const std::string& path) const {
  MutexLock lock(&mu_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

void PendingFiles::Insert(const std::string& path, std::shared_ptr<WatcherPathEvent> record) {
  MutexLock lock(&mu_);
  // Overwrites any earlier entry for the same path.
  files_[path] = std::move(record);
}

void PendingFiles::Erase(const std::string& path, const WatcherPathEvent* record) {
  MutexLock lock(&mu_);
  auto it = files_.find(path);
  // The pointer check keeps a newer record for the same path when an older one finishes late.
  if (it != files_.end() && it->second.get() == record) files_.erase(it);
}

size_t PendingFiles::Size() const {
  MutexLock lock(&mu_);
  return files_.size();
}

void PendingFiles::CancelAll() {
  std::unordered_map<std::string, std::shared_ptr<WatcherPathEvent>> files;
  {
    MutexLock lock(&mu_);
    // Cancelling happens outside the map lock, so it is never held while a record's lock is taken,
    // and the map is left empty.
    files.swap(files_);
  }
  for (auto& [path, record] : files) record->Cancel();
}

WatcherPathEvent::WatcherPathEvent(std::shared_ptr<boost::asio::io_context> timers,
                                   ThreadPool& tasks, std::shared_ptr<const WatchedFolder> wf)
    : timers_(std::move(timers)), tasks_(tasks), Wf_(std::move(wf)), timer_(*timers_) {}

void WatcherPathEvent::Start(std::shared_ptr<PendingFiles> pending, const std::string& path,
                             EventKinds kinds, std::chrono::milliseconds settle) {
  MutexLock lock(&mu_);
  FileName_ = path;
  FirstOp_ = kinds;
  LastOp_ = kinds;
  ArmLocked(std::move(pending), settle, /*restarted=*/false);
}

void WatcherPathEvent::ResetTimer(std::shared_ptr<PendingFiles> pending,
                                  std::chrono::milliseconds settle, EventKinds kinds) {
  MutexLock lock(&mu_);
  // Ends a pending wait with an error; a wait that already completed is stopped by the generation
  // bump in ArmLocked.
  timer_.cancel();
  LastOp_ = kinds;
  ArmLocked(std::move(pending), settle, /*restarted=*/true);
}

void WatcherPathEvent::Cancel() {
  MutexLock lock(&mu_);
  // An expiry already queued then fails its generation check.
  ++generation_;
  timer_.cancel();
}

EventKinds WatcherPathEvent::FirstOp() const {
  MutexLock lock(&mu_);
  return FirstOp_;
}

EventKinds WatcherPathEvent::LastOp() const {
  MutexLock lock(&mu_);
  return LastOp_;
}

void WatcherPathEvent::ArmLocked(std::shared_ptr<PendingFiles> pending,
                                 std::chrono::milliseconds settle, bool restarted) {
  // Start arms generation 1 and a ResetTimer arms 2, so an already completed wait of 1 sees 1 != 2
  // and returns.
  const uint64_t generation = ++generation_;
  timer_.expires_after(settle);
  // Capturing self keeps the record alive through the handler and the posted task, even after the
  // map drops it.
  timer_.async_wait([self = shared_from_this(), pending = std::move(pending), settle, restarted,
                     generation](const boost::system::error_code& ec) {
    if (ec) return;  // stopped by a restart
    // Copies are taken under the lock so HandOn runs without it.
    std::string path;
    EventKinds first, last;
    {
      MutexLock lock(&self->mu_);
      if (generation != self->generation_) return;  // restarted after this one fired
      path = self->FileName_;
      first = self->FirstOp_;
      last = self->LastOp_;
    }
    // Refused only once the pool stops: the file is taken up at the next start.
    static_cast<void>(self->tasks_.Post([self, pending, settle, restarted, path, first, last] {
      self->HandOn(pending, settle, restarted, path, first, last);
    }));
  });
}

void WatcherPathEvent::HandOn(const std::shared_ptr<PendingFiles>& pending,
                              std::chrono::milliseconds settle, bool restarted,
                              const std::string& path, EventKinds first, EventKinds last) {
  // The first-arm form also logs the parent folder's key.
  if (restarted) {
    TLOG("the watch dog made the finally decision after timeout {} - {}", DurationText(settle),
         path);
  } else {
    TLOG("the watch dog made the finally decision at timeout {} {}  -  {}", DurationText(settle),
         platform::FolderKey(platform::ParentDir(path)), path);
  }
  // Uses the registration captured when the record was made.
  const WatchedFolder& wf = *Wf_;
  if (wf.OnSettled) {
    (void)wf.OnSettled(wf.UserId, wf.CompanyId, wf.CompanyName, wf.Signature, path, first, last);
  }
  // The entry stays until the callback returns, and passing this removes it only if it is still
  // this record.
  pending->Erase(path, this);
}

}  // namespace tally::watch
