/*
 * Keeps the table of registered folders and turns file events from two sources, the notifier read
 * by EventTask and the FolderPoller's callbacks, into settling records in the pending map, whose
 * timers run on the timers_ io_context. Start must succeed before AddWatchFolder registers
 * anything; it reads the pause switch, makes the notifier and starts the timer thread, the event
 * thread and the poller. AddWatchFolder checks and normalises the path, merges it with any
 * registration of the same folder, then chooses the notifier or the poller. OnEvent is serialised
 * by event_mu_ and holds folders_mu_ only to find the file's registration.
 */
#include "service/watch/folder_watcher.h"

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "common/mask.h"
#include "platform/path_rules.h"

namespace tally::watch {
namespace {

// Only creations and writes start or extend a settling record; removals, renames and attribute
// changes are only logged.
constexpr EventKinds kSettleKinds = platform::kEventCreate | platform::kEventWrite;

// The registry key and value of the pause switch.
constexpr std::string_view kPausedKey = prefs::kTallydAppPathKey;
constexpr std::string_view kPausedValue = "paused";

// Examines `path` as the file system sees it (links followed).
Result<bool> IsDirectory(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A missing path may come back as not_found with ec clear; it is made an error so a missing
  // folder is refused like any unreadable one.
  if (!ec && st.type() == std::filesystem::file_type::not_found) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return MakeError("stat " + path + ": " + ec.message(), ec.value());
  return std::filesystem::is_directory(st);
}

}  // namespace

FolderWatcher::FolderTable::iterator FolderWatcher::FindSameFolder(const std::string& folder) {
  // The folder the text leads to, by device and inode: a link to a registered folder, or the
  // folder under another text, is that registration.
  for (auto it = folders_.begin(); it != folders_.end(); ++it) {
    std::error_code ec;
    // equivalent compares device and inode and yields false when either path cannot be examined,
    // so such a path matches no registration; the scan is linear in the number of registrations.
    if (std::filesystem::equivalent(folder, it->second->Folder, ec)) return it;
  }
  return folders_.end();
}

FolderWatcher::FolderWatcher(prefs::Preferences& prefs, ThreadPool& callback_tasks,
                   Options options)
    : prefs_(prefs),
      callback_tasks_(callback_tasks),
      options_(std::move(options)),
      poller_(
          options_.poll_interval,
          [this](const std::string& path, EventKinds kinds) {
            // Polled changes settle for settle_time plus poll_interval: 3 s + 10 s by default
            // gives 13 s, so at least one listing sees the file unchanged.
            OnEvent(path, kinds, PolledSettleTime());
          },
          [this](const std::string& folder) { OnFolderGone(folder); }),
      timers_work_(boost::asio::make_work_guard(*timers_)) {}

FolderWatcher::~FolderWatcher() { Stop(); }

void FolderWatcher::Stop() {
  // stopped_ is a plain bool, so Stop must be called from one thread.
  if (stopped_) return;
  stopped_ = true;
  // Closed before the join, since EventTask returns only when the notifier reports it closed.
  if (notifier_) notifier_->Close();
  if (event_thread_.joinable()) event_thread_.join();
  poller_.Stop();
  // Cancelled only after both event sources have stopped, so no new record can be inserted
  // afterwards.
  pending_->CancelAll();
  // Dropping the guard lets run() return once idle, and stop() makes it return at once.
  timers_work_.reset();
  timers_->stop();
  if (timer_thread_.joinable()) timer_thread_.join();
  // The stopped timers' handlers still hold their records, and the records hold the timers'
  // context: run them once (each sees its timer cancelled and returns) so both are freed.
  timers_->restart();
  timers_->poll();
}

Status FolderWatcher::Start() {
  // After a failed Start notifier_ stays empty, so a later call tries again.
  if (notifier_) return Ok();  // started once for the life of the process
  auto [paused, type, ok] = prefs_.GetPreferenceIntValue(kPausedKey, kPausedValue);
  // A missing or unreadable value (ok false) means not paused; only a nonzero value pauses.
  paused_.store(ok && paused != 0);

  auto notifier = options_.new_notifier();
  if (!notifier) {
    TLOG("{}", notifier.error().message);
    return MakeError(notifier.error().kind, "FATAL: create watch dog failed",
                     notifier.error().code);
  }
  notifier_ = std::move(notifier.value());

  timer_thread_ = std::thread([ctx = timers_] { ctx->run(); });
  event_thread_ = std::thread([this] { EventTask(); });
  poller_.Start();
  TLOG("setup watch dog success");
  return Ok();
}

Status FolderWatcher::AddWatchFolder(std::string_view folder, int64_t user_id, int64_t company_id,
                                const std::string& company_name, const std::string& sig,
                                WatchCallback callback) {
  std::string cleaned = platform::CleanPath(folder);
  TLOG("{}(@{}, {}, sig={}) add watch folder: {:?}", user_id, company_id, company_name,
       MaskSecret(sig), cleaned);
  // Before a successful Start every registration fails.
  if (!notifier_) return MakeError("the watch dog has not been started");

  auto is_dir = IsDirectory(cleaned);
  if (!is_dir) {
    TLOG("invalid folder, error: {}", is_dir.error().message);
    return is_dir.error();
  }
  // A file path registers its parent folder.
  std::string normalized =
      platform::AsFolderPath(is_dir.value() ? cleaned : platform::ParentDir(cleaned));
  if (Status allowed = CheckWatchableFolder(normalized, options_.refused_folders); !allowed) {
    TLOG("refused to watch {:?}: {}", normalized, allowed.error().message);
    return allowed.error();
  }
  std::string key = platform::FolderKey(normalized);

  auto wf = std::make_shared<WatchedFolder>();
  wf->Folder = normalized;
  wf->UserId = user_id;
  wf->CompanyId = company_id;
  wf->CompanyName = company_name;
  wf->Signature = sig;
  wf->OnSettled = std::move(callback);

  WriterLock lock(&folders_mu_);
  auto it = folders_.find(key);
  // The inode comparison is tried only when the key misses; a hit replaces the new text and key
  // with the registered ones, so the table and the notifier keep one entry.
  if (it == folders_.end() && (it = FindSameFolder(normalized)) != folders_.end()) {
    // One folder, one registration: this text stands for the one already registered.
    TLOG("the folder {:?} is the watched folder {:?}", normalized, it->second->Folder);
    normalized = wf->Folder = it->second->Folder;
    key = it->first;
  }
  const bool registered = it != folders_.end();
  if (registered) {
    // The same user may take the folder over for another company; only a different user is
    // refused, and the existing registration stays.
    if (it->second->UserId != user_id) {
      TLOG("the folder {} has already been watched", normalized);
      return MakeError(
          fmt::format("the folder {:?} has already been watched by another one", normalized));
    }
    TLOG("the folder {} has already been watched, the older setting is covered.", normalized);
  }
  // The new registration replaces the old one under the same key; files already settling keep the
  // registration their record started with.
  folders_[key] = std::move(wf);
  // A folder already registered is already watched or polled, so neither is asked again.
  if (registered) return Ok();
  // Examined before the notifier is asked: on such a file system its watch would succeed and
  // stay silent.
  auto unreported = options_.unreported_changes(normalized);
  // When the file system cannot be told, the folder falls back to the notifier.
  if (!unreported) {
    TLOG("can't tell the file system of {:?}, watched by change notices: {}", normalized,
         unreported.error().message);
  } else if (!unreported->empty()) {
    PollFolder(normalized, fmt::format("its file system ({}) does not report changes made "
                                       "elsewhere",
                                       *unreported));
    return Ok();
  }
  // A refusal other than the watch limit leaves the registration in the table without events, so
  // the same user can save it again and other users stay refused.
  if (auto s = notifier_->Add(normalized); !s) {
    if (platform::IsWatchLimitError(s.error())) {
      PollFolder(normalized,
                 fmt::format("the system refuses another change watch ({})", s.error().message));
      return Ok();
    }
    TLOG("watch path:{:?} failed! error: {}", normalized, s.error().message);
    return s.error();
  }
  return Ok();
}

bool FolderWatcher::IsWatchedFolder(const std::string& folder) const {
  const std::string key = platform::FolderKey(platform::AsFolderPath(platform::CleanPath(folder)));
  ReaderLock lock(&folders_mu_);
  if (folders_.count(key) > 0) return true;
  // Without a text match, any registration the text leads to by device and inode counts, as
  // FindSameFolder does.
  return std::any_of(folders_.begin(), folders_.end(), [&](const auto& entry) {
    std::error_code ec;
    return std::filesystem::equivalent(folder, entry.second->Folder, ec);
  });
}

void FolderWatcher::ClearUserFolders(int64_t user_id, int64_t company_id) {
  WriterLock lock(&folders_mu_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    const WatchedFolder& wf = *it->second;
    // Both ids must match: the same user's folders for other companies stay.
    if (wf.UserId != user_id || wf.CompanyId != company_id) {
      ++it;
      continue;
    }
    // A folder is either polled or watched by the notifier; the poller's Remove tells which, and
    // the notifier's result is ignored.
    if (!poller_.Remove(wf.Folder) && notifier_) (void)notifier_->Remove(wf.Folder);
    TLOG("remove watcher from folder: {}", wf.Folder);
    it = folders_.erase(it);
  }
}

void FolderWatcher::PauseWatching() {
  paused_.store(true);
  StorePaused(true);
}

void FolderWatcher::ResumeWatching() {
  paused_.store(false);
  StorePaused(false);
}

void FolderWatcher::StorePaused(bool paused) {
  // A failed write is logged by the preferences; the switch has changed all the same.
  (void)prefs_.SetPreferenceValueDWord(kPausedKey, kPausedValue, paused ? 1 : 0);
}

void FolderWatcher::EventTask() {
  for (;;) {
    // Next blocks until the notifier has a message; this thread is its only reader.
    platform::FolderMessage m = notifier_->Next();
    switch (m.type) {
      case platform::FolderMessage::Type::kError:
        TLOG("error: {}", m.error.message);
        break;
      case platform::FolderMessage::Type::kClosed:
        notifier_->Close();
        return;
      case platform::FolderMessage::Type::kEvent:
        OnEvent(m.path, m.kinds, options_.settle_time);
        break;
      case platform::FolderMessage::Type::kGone:
        OnFolderGone(m.path);
        break;
    }
  }
}

void FolderWatcher::OnFolderGone(const std::string& folder) {
  // Whatever has the name now (a new folder, a link) was never registered: it is not watched
  // until its folder is saved again. Files already settling still reach their callback.
  WriterLock lock(&folders_mu_);
  auto it = folders_.find(platform::FolderKey(folder));
  // Erased only when the registered text equals the reported one; a report for another text with
  // the same key leaves the registration.
  if (it != folders_.end() && it->second->Folder == folder) folders_.erase(it);
  TLOG("watched folder {:?} was moved away or deleted: it is no longer watched", folder);
}

void FolderWatcher::PollFolder(const std::string& folder, const std::string& reason) {
  TLOG("watch folder {:?} by polling every {}: {}", folder, DurationText(options_.poll_interval),
       reason);
  // The baseline listing is taken on the poller thread, so AddWatchFolder returns before it.
  poller_.Add(folder);
}

void FolderWatcher::AddExistingFile(const std::string& path) {
  // A file found at start in a polled folder may still be copied there from elsewhere.
  const bool polled = poller_.IsPolled(platform::ParentDir(path));
  OnEvent(path, platform::kEventCreate, polled ? PolledSettleTime() : options_.settle_time);
}

void FolderWatcher::OnEvent(const std::string& path, EventKinds kinds,
                       std::chrono::milliseconds settle) {
  // Held through the lookup and the insert, so a Find miss and the Insert after it cannot
  // interleave with another event for the same path.
  MutexLock serial(&event_mu_);
  const std::string text = EventText(path, kinds);
  // Events during a pause are dropped, not queued: a file from the pause settles only after a
  // later event.
  if (paused_.load()) {
    TLOG("event (stopped): {}", text);
    return;
  }
  // A path that cannot be examined, such as a file already removed, is treated as no folder and
  // goes on to be logged.
  if (auto is_dir = IsDirectory(path); is_dir && is_dir.value()) {
    TLOG("event (path): {}", text);  // sub-folders are not followed
    return;
  }
  TLOG("event: {}", text);
  // Any create or write bit is enough: CREATE|WRITE settles, REMOVE alone does not.
  if ((kinds & kSettleKinds) == 0) return;

  // An event for a file already settling restarts its timer with the new kinds and keeps the
  // registration the record started with.
  if (auto record = pending_->Find(path)) {
    record->ResetTimer(pending_, settle, kinds);
    return;
  }
  std::shared_ptr<const WatchedFolder> wf;
  {
    ReaderLock lock(&folders_mu_);
    // A file is matched to its direct parent folder only, so files in sub-folders find no
    // registration.
    auto it = folders_.find(platform::FolderKey(platform::ParentDir(path)));
    if (it != folders_.end()) wf = it->second;
  }
  if (!wf) {
    TLOG("received file event but no handler attached to file {:?}\n", path);
    return;
  }
  auto record = std::make_shared<WatcherPathEvent>(timers_, callback_tasks_, std::move(wf));
  // Inserted before its timer starts, so a second event for the path finds it.
  pending_->Insert(path, record);
  record->Start(pending_, path, kinds, settle);
}

}  // namespace tally::watch
