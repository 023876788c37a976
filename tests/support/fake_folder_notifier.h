// A folder notifier for tests: it keeps the set of watched folders as the platform's notifier
// does, and delivers the events, errors and gone folders the test hands it, when it hands them,
// so the watcher's decisions can be tested without the file system's timing.
//
// Thread-safe, like every FolderNotifier. The watcher owns it once it is made (see Factory);
// the test keeps the pointer, valid for the watcher's life.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/folder_notifier.h"

namespace tally::testing {

class FakeFolderNotifier : public platform::FolderNotifier {
 public:
  using Factory = std::function<Result<std::unique_ptr<platform::FolderNotifier>>()>;

  // A factory for the watcher's options that hands over `notifier` on its first call (later
  // calls fail) and leaves `*seen` pointing at it.
  static Factory Once(std::unique_ptr<FakeFolderNotifier> notifier, FakeFolderNotifier** seen);

  Status Add(std::string_view folder) override;
  Status Remove(std::string_view folder) override;
  void Close() override;
  platform::FolderMessage Next() override;

  // An event for `path` (a folder's entry), delivered only when its folder is watched, as the
  // platform's notifier sees nothing else; false when it was not delivered.
  bool Deliver(const std::string& path, uint32_t kinds);
  // `folder` went away: it is no longer watched, and the reader hears of it.
  void Gone(const std::string& folder);
  // An error message, such as a lost-events overflow.
  void Fail(const std::string& message);
  // Add fails for `folder` with `message` and the error code `code` (an errno) from now on.
  void RefuseAdd(const std::string& folder, const std::string& message, int code = 0);

  // Waits until every message handed in so far has been taken and dealt with: the reader is
  // back, waiting for the next one. False when that did not happen within 10 s.
  bool WaitIdle();

  bool IsWatched(const std::string& folder) const;
  std::set<std::string> Watched() const;

 private:
  void Push(platform::FolderMessage m);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> watched_;                 // guarded by mu_
  std::map<std::string, std::pair<std::string, int>> refused_;  // guarded by mu_
  std::deque<platform::FolderMessage> queue_;     // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  bool reader_waiting_ = false;                   // guarded by mu_
};

}  // namespace tally::testing
