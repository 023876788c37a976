// Watches folders by listing them at an interval, for folders the platform's notifier cannot
// serve: network and user-space file systems (changes made elsewhere are never reported) and
// folders the system has no room left to watch. Each round compares a folder's listing (name,
// size, modification time of every entry) with the one before and reports the differences as
// events: a new name is a creation, a changed size or time a write, a missing name a removal.
//
// Thread-safety: every member may be called from any thread. The poller owns one thread, which
// does all the listing (the callers never wait on a slow share) and calls the callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/watch/watch_events.h"

namespace tally::watch {

class FolderPoller {
 public:
  // An entry of a polled folder changed: its full path and the kinds of the change.
  using OnChange = std::function<void(const std::string& path, EventKinds kinds)>;
  // A polled folder is gone (deleted, moved away, no longer a folder); it is no longer polled.
  using OnGone = std::function<void(const std::string& folder)>;

  FolderPoller(std::chrono::milliseconds interval, OnChange on_change, OnGone on_gone);
  // Stops the poller (see Stop).
  ~FolderPoller();

  FolderPoller(const FolderPoller&) = delete;
  FolderPoller& operator=(const FolderPoller&) = delete;

  // Starts the polling thread; once.
  void Start();
  // Ends the polling thread promptly (a round under way finishes the folder it is listing,
  // then reports nothing more). Idempotent; never from a callback.
  void Stop();

  // Polls `folder` from now on. Its first listing is taken at once (on the polling thread) and
  // reports nothing: what is already there is not a change. Adding a polled folder again
  // changes nothing.
  void Add(const std::string& folder);
  // Stops polling `folder`; false when it was not polled.
  bool Remove(const std::string& folder);
  bool IsPolled(const std::string& folder) const;

  std::chrono::milliseconds Interval() const { return interval_; }

  // Listings done so far: rounds and first listings of added folders (for tests and
  // diagnostics). Once it has grown after an Add, the folder's first listing has been taken.
  uint64_t Rounds() const;

 private:
  struct EntryState {
    uintmax_t size = 0;
    int64_t mtime = 0;  // the file system's time, in its own ticks
    bool operator==(const EntryState&) const = default;
  };
  using Listing = std::map<std::string, EntryState>;  // entry name -> state

  void Run();
  // Lists every polled folder (or only those still waiting for their first listing) and
  // reports what changed.
  void PollFolders(bool new_only);
  // The folder's listing now; nothing when it is gone, and `failure` set when it could not be
  // read for another reason (a share not answering: polling goes on).
  static std::optional<Listing> List(const std::string& folder, std::string* failure);

  const std::chrono::milliseconds interval_;
  const OnChange on_change_;
  const OnGone on_gone_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;         // guarded by mu_
  bool baseline_wanted_ = false;  // guarded by mu_: a folder waits for its first listing
  uint64_t rounds_ = 0;           // guarded by mu_
  // Folder -> its last listing (nothing before the first one), and the last read failure.
  struct Polled {
    std::optional<Listing> listing;
    std::string failure;
  };
  std::map<std::string, Polled> folders_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tally::watch
