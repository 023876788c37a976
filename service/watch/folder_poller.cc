/*
 * Polls folders on one background thread. Run sleeps on the condition variable until a round is
 * due, a folder is added or Stop is called. PollFolders then lists folders through List and
 * compares each listing with the last one kept in folders_. mu_ guards the folder table, the stop
 * and baseline flags and the round count, and it is released while a folder is listed, so Add,
 * Remove and the getters never wait on a slow file system. Differences go to on_change_ as create,
 * write or remove events, and a folder found gone is erased and handed to on_gone_.
 */
#include "service/watch/folder_poller.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"

namespace tally::watch {
namespace {

namespace fs = std::filesystem;

std::string EntryPath(const std::string& folder, const std::string& name) {
  std::string path = folder;
  // Adds a separator only when it is missing: "/a" and "x" give "/a/x", "/a/" and "x" also give
  // "/a/x", and an empty folder gives "/x".
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + name;
}

bool IsGoneError(const std::error_code& ec) {
  // Only these two errors mean the folder is gone; any other error, such as a denied permission or
  // a share not answering, is a read failure and polling goes on.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

FolderPoller::FolderPoller(std::chrono::milliseconds interval, OnChange on_change, OnGone on_gone)
    : interval_(interval), on_change_(std::move(on_change)), on_gone_(std::move(on_gone)) {}

FolderPoller::~FolderPoller() { Stop(); }

void FolderPoller::Start() {
  std::lock_guard lock(mu_);
  // A second Start, or a Start after Stop, starts no thread.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void FolderPoller::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Skips the join on the polling thread itself, where joining its own thread would throw
  // std::system_error.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FolderPoller::Add(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    // A folder already present keeps its listing and failure, and no wake-up is sent.
    if (!folders_.emplace(folder, Polled{}).second) return;
    // Wakes Run before its round is due, so the new folder gets its baseline listing at once.
    baseline_wanted_ = true;
  }
  wake_.notify_all();
}

bool FolderPoller::Remove(const std::string& folder) {
  std::lock_guard lock(mu_);
  return folders_.erase(folder) > 0;
}

bool FolderPoller::IsPolled(const std::string& folder) const {
  std::lock_guard lock(mu_);
  return folders_.count(folder) > 0;
}

uint64_t FolderPoller::Rounds() const {
  std::lock_guard lock(mu_);
  return rounds_;
}

void FolderPoller::Run() {
  // The first full round comes one interval after the thread starts; folders added before then get
  // their baseline through baseline_wanted_.
  auto next_round = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_until(lock, next_round, [&] { return stopping_ || baseline_wanted_; });
    if (stopping_) return;
    // A wake-up by Add before the deadline lists only folders without a listing and leaves
    // next_round alone, so the regular rounds keep their spacing.
    const bool round_due = std::chrono::steady_clock::now() >= next_round;
    // Cleared before the lock is released: an Add during the listing sets it again and causes
    // another pass.
    baseline_wanted_ = false;
    lock.unlock();
    PollFolders(/*new_only=*/!round_due);
    lock.lock();
    ++rounds_;
    // Counted from the end of this round, so a slow listing delays the following rounds instead of
    // crowding them.
    if (round_due) next_round = std::chrono::steady_clock::now() + interval_;
  }
}

void FolderPoller::PollFolders(bool new_only) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [folder, polled] : folders_) {
      // With new_only, only folders whose listing is still empty are copied; names are copied so
      // listing runs without the lock.
      if (!new_only || !polled.listing) names.push_back(folder);
    }
  }
  for (const std::string& folder : names) {
    std::string failure;
    std::optional<Listing> now = List(folder, &failure);

    std::vector<std::pair<std::string, EventKinds>> changes;
    bool gone = false;
    {
      std::lock_guard lock(mu_);
      // A Stop during the round ends it after the folder just listed, before anything more is
      // reported.
      if (stopping_) return;
      auto it = folders_.find(folder);
      if (it == folders_.end()) continue;  // removed while it was being listed
      Polled& polled = it->second;
      if (!failure.empty()) {
        // Logs only when the failure text changes, so a share that stays down logs once rather
        // than every round.
        if (failure != polled.failure) TLOG("polling folder {:?} failed: {}", folder, failure);
        polled.failure = failure;
        continue;  // the last listing stays: a share that answers again is compared with it
      }
      if (!polled.failure.empty()) TLOG("polling folder {:?} works again", folder);
      polled.failure.clear();
      // No listing and no failure means List found the folder gone.
      if (!now) {
        folders_.erase(it);
        gone = true;
      } else {
        // A first listing only becomes the baseline; nothing in it is reported.
        if (polled.listing) {
          const Listing& before = *polled.listing;
          for (const auto& [name, state] : *now) {
            auto old = before.find(name);
            if (old == before.end()) {
              changes.emplace_back(EntryPath(folder, name), platform::kEventCreate);
            } else if (!(old->second == state)) {
              changes.emplace_back(EntryPath(folder, name), platform::kEventWrite);
            }
          }
          for (const auto& [name, state] : before) {
            if (now->count(name) == 0) {
              changes.emplace_back(EntryPath(folder, name), platform::kEventRemove);
            }
          }
        }
        polled.listing = std::move(now);
      }
    }
    // Callbacks run with mu_ released, so they may call Add, Remove or IsPolled without deadlock.
    if (gone) {
      on_gone_(folder);
      continue;
    }
    for (const auto& [path, kinds] : changes) on_change_(path, kinds);
  }
}

std::optional<FolderPoller::Listing> FolderPoller::List(const std::string& folder,
                                                        std::string* failure) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (!IsGoneError(ec)) *failure = ec.message();
    return std::nullopt;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    EntryState state;
    std::error_code entry_ec;
    // An entry that vanishes between the listing and its examination counts as absent.
    if (!entry.exists(entry_ec)) continue;
    // Only regular files get a size; folders and other entries keep 0.
    if (entry.is_regular_file(entry_ec)) state.size = entry.file_size(entry_ec);
    auto mtime = entry.last_write_time(entry_ec);
    // A modification time that cannot be read stays 0.
    if (!entry_ec) state.mtime = mtime.time_since_epoch().count();
    // Keys are bare names; EntryPath rebuilds the full path when a change is reported.
    listing.emplace(entry.path().filename().string(), state);
  }
  // An error while reading the entries drops the partial listing: a read failure keeps the
  // previous listing, and a gone folder ends polling.
  if (ec) {
    if (!IsGoneError(ec)) *failure = ec.message();
    return std::nullopt;
  }
  return listing;
}

}  // namespace tally::watch
