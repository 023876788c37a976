// The file-system change notifier: one object watches any number of folders and delivers what
// happens to their direct entries (not to the contents of sub-folders).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tally::platform {

// Kinds of a change, as bits of one set.
enum FolderEventKind : uint32_t {
  kEventCreate = 1,  // an entry appeared: created, or moved or renamed into the folder
  kEventWrite = 2,   // an entry's content or size changed
  kEventRemove = 4,  // an entry was deleted
  kEventRename = 8,  // an entry was renamed or moved away (reported under its old name)
  kEventChmod = 16,  // an entry's attributes changed
};

// One message of the notifier: an event, an error (for example a lost-events overflow), a
// watched folder that is gone, or the end of both queues after Close.
//
// kGone: the folder `path` (as it was added) was moved away, deleted or unmounted. It is no
// longer watched: no event of the folder comes under that text afterwards, wherever the folder
// went and whatever now has its old name, until the text is added again.
struct FolderMessage {
  enum class Type { kEvent, kError, kGone, kClosed };
  Type type = Type::kClosed;
  std::string path;    // kEvent: the watched folder's cleaned path joined with the entry's name;
                       // kGone: the folder's cleaned path
  uint32_t kinds = 0;  // kEvent: FolderEventKind bits
  Error error;         // kError
};

// Thread-safe: Add, Remove and Close may be called from any thread while one thread waits in
// Next. Destroy it only after the thread reading Next has returned.
class FolderNotifier {
 public:
  virtual ~FolderNotifier() = default;

  // Starts watching the direct entries of `folder` (cleaned by the platform's path rules first).
  // Adding a folder that is already watched is not an error.
  virtual Status Add(std::string_view folder) = 0;
  // Stops watching `folder`; an error when it is not watched.
  virtual Status Remove(std::string_view folder) = 0;
  // Ends both queues: a waiting Next returns kClosed, and so does every later call.
  virtual void Close() = 0;

  // Waits for the next event or error. Both queues are served: when both have something
  // ready, either may come first.
  virtual FolderMessage Next() = 0;
};

// The platform's notifier (inotify on Linux).
Result<std::unique_ptr<FolderNotifier>> NewFolderNotifier();

// Where the notifier misses changes: the kind of file system `folder` is on when changes made
// there by another machine (a network share) or by a user-space file system are not reported,
// such as "nfs", "cifs", "fuse" on Linux or "network drive" on Windows; empty for a local file
// system, whose every change is reported. An error when the folder cannot be examined.
Result<std::string> UnreportedChangesFileSystem(std::string_view folder);

// Whether `error`, given back by Add, means the system has no room for another watch (on
// Linux, the per-user limit of inotify watches is reached): the folder itself is fine.
bool IsWatchLimitError(const Error& error);

}  // namespace tally::platform
