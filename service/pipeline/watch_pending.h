// Files that are settling: one record per file, each with its one-shot settle timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/pipeline/watch_folder.h"

namespace tally::pipeline {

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
  mutable std::mutex mu_;  // guards files_
  std::unordered_map<std::string, std::shared_ptr<WatcherPathEvent>> files_;
};

// One settling file. Start and ResetTimer are called by the watcher's event task; the timer's
// expiry runs on the timer thread and hands the file on as a task on `tasks`. The record's lock
// keeps a restart and an expiry from interleaving.
class WatcherPathEvent : public std::enable_shared_from_this<WatcherPathEvent> {
 public:
  WatcherPathEvent(std::shared_ptr<boost::asio::io_context> timers,
                   boost::asio::any_io_executor tasks, std::shared_ptr<const WatchedFolder> wf);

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
  // Arms the timer for the current generation; `mu_` held.
  void ArmLocked(std::shared_ptr<PendingFiles> pending, std::chrono::milliseconds settle,
                 bool restarted);
  // The expiry's task: log line, callback, removal from the pending map.
  void HandOn(const std::shared_ptr<PendingFiles>& pending, std::chrono::milliseconds settle,
              bool restarted, const std::string& path, EventKinds first, EventKinds last);

  const std::shared_ptr<boost::asio::io_context> timers_;  // outlives timerFunc_
  const boost::asio::any_io_executor tasks_;
  const std::shared_ptr<const WatchedFolder> Wf_;  // the registration found at creation

  mutable std::mutex mu_;  // guards the fields below
  std::string FileName_;
  EventKinds FirstOp_ = 0;
  EventKinds LastOp_ = 0;
  boost::asio::steady_timer timerFunc_;
  uint64_t generation_ = 0;  // counts timer starts; an expiry of an older one does nothing
};

}  // namespace tally::pipeline
