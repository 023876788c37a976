// Files that are settling: one record per file, each with its one-shot settle timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "common/thread_pool.h"
#include "service/watch/watch_folder.h"

namespace tally::watch {

class WatcherPathEvent;

// The pending map: full path (exact text) -> its record. Thread-safe.
class PendingFiles {
 public:
  std::shared_ptr<WatcherPathEvent> Find(const std::string& path) const;
  void Insert(const std::string& path, std::shared_ptr<WatcherPathEvent> record);
  // Removes the entry of `path` if it is still `record` (a newer record for the same path,
  // made after this one was handed on, stays).
  void Erase(const std::string& path, const WatcherPathEvent* record);
  size_t Size() const;
  // Stops every settle timer and forgets every record (the watcher's shutdown; the service
  // never shuts it down).
  void CancelAll();

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<WatcherPathEvent>> files_ GUARDED_BY(mu_);
};

// One settling file. Start and ResetTimer are called by the watcher's event task; the timer's
// expiry runs on the timer thread and hands the file on as a task on `tasks`. The record's lock
// keeps a restart and an expiry from interleaving.
class WatcherPathEvent : public std::enable_shared_from_this<WatcherPathEvent> {
 public:
  WatcherPathEvent(std::shared_ptr<boost::asio::io_context> timers,
                   ThreadPool& tasks, std::shared_ptr<const WatchedFolder> wf);

  // Sets FileName, FirstOp and LastOp and starts the settle timer.
  void Start(std::shared_ptr<PendingFiles> pending, const std::string& path, EventKinds kinds,
             std::chrono::milliseconds settle);
  // Stops the running timer, sets LastOp and starts a new one; FirstOp stays.
  void ResetTimer(std::shared_ptr<PendingFiles> pending, std::chrono::milliseconds settle,
                  EventKinds kinds);

  // Stops the timer for good.
  void Cancel();

  EventKinds FirstOp() const;
  EventKinds LastOp() const;

 private:
  // Arms the timer for the current generation.
  void ArmLocked(std::shared_ptr<PendingFiles> pending, std::chrono::milliseconds settle,
                 bool restarted) REQUIRES(mu_);
  // The expiry's task: log line, callback, removal from the pending map.
  void HandOn(const std::shared_ptr<PendingFiles>& pending, std::chrono::milliseconds settle,
              bool restarted, const std::string& path, EventKinds first, EventKinds last);

  const std::shared_ptr<boost::asio::io_context> timers_;  // outlives timer_
  ThreadPool& tasks_;  // outlives every record (the pipeline stops it after the watcher)
  const std::shared_ptr<const WatchedFolder> Wf_;  // the registration found at creation

  mutable Mutex mu_;
  std::string FileName_ GUARDED_BY(mu_);
  EventKinds FirstOp_ GUARDED_BY(mu_) = 0;
  EventKinds LastOp_ GUARDED_BY(mu_) = 0;
  boost::asio::steady_timer timer_ GUARDED_BY(mu_);
  // Counts timer starts; an expiry of an older one does nothing.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace tally::watch
