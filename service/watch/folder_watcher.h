// The folder watcher: one notifier for every registered folder, a table of registrations (one
// per folder, each bound to a user, a company and a callback), the files still settling, and the
// pause switch of the whole pipeline. A file settles when no creation or write event has come
// for it for the settle time (3 s); then its folder's callback runs once, on a task of its own.
//
// A folder whose changes the notifier would miss (a network share or a FUSE mount: see
// platform::UnreportedChangesFileSystem), or one the system has no room left to watch, is
// polled instead (FolderPoller): its changes take the same settling path to the same callback.
// A file there settles once it has been quiet for the settle time plus one poll interval, so
// that at least one listing has seen it unchanged.
//
// Thread-safety: every public member may be called from any thread once Start has
// returned. The watcher owns three threads: the event task (the only reader of the notifier),
// the poller's and the timer thread (settle timers only; callbacks run on `callback_tasks`).
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "common/thread_pool.h"
#include "platform/folder_notifier.h"
#include "service/watch/folder_policy.h"
#include "service/watch/folder_poller.h"
#include "service/watch/watch_folder.h"
#include "service/watch/watch_pending.h"
#include "service/preferences/preferences.h"

namespace tally::watch {

class FolderWatcher {
 public:
  using NotifierFactory = std::function<Result<std::unique_ptr<platform::FolderNotifier>>()>;

  struct Options {
    // How long a file must be quiet before it is handed on.
    std::chrono::milliseconds settle_time{3000};
    // Makes the notifier at start; the platform's by default.
    NotifierFactory new_notifier = platform::NewFolderNotifier;
    // Folders never watched, with everything under them (see CheckWatchableFolder).
    std::vector<std::string> refused_folders;
    // How often a polled folder is listed.
    std::chrono::milliseconds poll_interval{10000};
    // Tells a folder whose changes the notifier misses (the file system's name; empty when it
    // reports them); the platform's test by default.
    std::function<Result<std::string>(std::string_view folder)> unreported_changes =
        platform::UnreportedChangesFileSystem;
  };

  // `prefs` holds the "paused" value; callbacks are posted to `callback_tasks` (a pool whose
  // threads may run several callbacks at once). Both must outlive the watcher. A posted
  // callback holds its settling record and a copy of the registration's callback, not the
  // watcher; whatever the callbacks use must outlive `callback_tasks`' threads.
  FolderWatcher(prefs::Preferences& prefs, ThreadPool& callback_tasks, Options options);
  FolderWatcher(prefs::Preferences& prefs, ThreadPool& callback_tasks)
      : FolderWatcher(prefs, callback_tasks, Options{}) {}
  // Stops the watcher (see Stop).
  ~FolderWatcher();

  // Closes the notifier, stops both threads and drops the files still settling (they are
  // taken up again at the next start); callbacks already posted still run. Idempotent; call
  // from one thread, not from a callback.
  void Stop();

  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Once, before any folder is registered: reads the pause switch, creates the notifier and
  // starts the event task. A notifier that cannot be made is logged and gives the error
  // "FATAL: create watch dog failed" (the service cannot go on without its watcher); a later
  // call tries again.
  Status Start();

  // Registers `folder` (a file path registers its folder) for the user and company. An error
  // when the path cannot be examined, when another user holds the folder, or when the notifier
  // refuses it for another reason than its limit of watches (the registration then stays in
  // the table, without events). A folder on a file system whose changes the notifier misses,
  // or one the notifier has no room for, is polled; the log says so and why. A text that leads to
  // a folder already registered under another text (a link to it) counts as that folder.
  // A registered folder that is moved away or deleted is no longer registered.
  Status AddWatchFolder(std::string_view folder, int64_t user_id, int64_t company_id,
                        const std::string& company_name, const std::string& sig,
                        WatchCallback callback);

  // Removes every registration of this user and company. Files already settling still reach
  // their callback.
  void ClearUserFolders(int64_t user_id, int64_t company_id);

  // Set the pause switch and store it in the registry value "paused" (1 or 0). The switch
  // changes even when the registry write fails.
  void PauseWatching();
  void ResumeWatching();

  // The pause switch: true while events are only logged.
  bool Paused() const { return paused_.load(); }

  // A file that was already in a registered folder when the service started: it settles as if
  // it had just been created, and events for it meanwhile join the same settling record.
  void AddExistingFile(const std::string& path);

  // Whether `folder` is registered (compared as registration compares folders, so a link to a
  // registered folder is registered).
  bool IsWatchedFolder(const std::string& folder) const;

  // Files now settling (for tests and diagnostics).
  size_t PendingCount() const { return pending_->Size(); }

  // Whether `folder` (as registered) is watched by polling.
  bool IsPolledFolder(const std::string& folder) const { return poller_.IsPolled(folder); }
  // Listings of polled folders so far (see FolderPoller::Rounds).
  uint64_t PollRounds() const { return poller_.Rounds(); }

 private:
  void EventTask();
  // `settle`: how long the file must be quiet before it is handed on.
  void OnEvent(const std::string& path, EventKinds kinds, std::chrono::milliseconds settle)
      EXCLUDES(event_mu_, folders_mu_);
  // Starts polling the registered `folder` and logs why.
  void PollFolder(const std::string& folder, const std::string& reason);
  std::chrono::milliseconds PolledSettleTime() const {
    return options_.settle_time + options_.poll_interval;
  }
  void OnFolderGone(const std::string& folder) EXCLUDES(folders_mu_);
  void StorePaused(bool paused);

  prefs::Preferences& prefs_;
  ThreadPool& callback_tasks_;
  const Options options_;

  std::atomic<bool> paused_{false};

  using FolderTable = std::unordered_map<std::string, std::shared_ptr<const WatchedFolder>>;
  // The registration of the folder `folder` leads to, whatever its text.
  FolderTable::iterator FindSameFolder(const std::string& folder) REQUIRES(folders_mu_);

  // Held through OnEvent: the event task and AddExistingFile must not both start a record for
  // the same path. Guards no field: the pending map has its own lock.
  Mutex event_mu_ ACQUIRED_BEFORE(folders_mu_);

  mutable SharedMutex folders_mu_;
  // Folder key (platform::FolderKey of the normalised folder) -> its registration.
  FolderTable folders_ GUARDED_BY(folders_mu_);

  // Shared with the expiry tasks, which remove records after their callback.
  const std::shared_ptr<PendingFiles> pending_ = std::make_shared<PendingFiles>();

  std::unique_ptr<platform::FolderNotifier> notifier_;  // set once by Start
  FolderPoller poller_;                                 // started by Start
  const std::shared_ptr<boost::asio::io_context> timers_ =
      std::make_shared<boost::asio::io_context>(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> timers_work_;
  std::thread timer_thread_;
  std::thread event_thread_;
  bool stopped_ = false;  // used by Stop only
};

}  // namespace tally::watch
