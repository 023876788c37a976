// The folder notifier on ReadDirectoryChangesW: one overlapped read per watched folder, all
// completing on one I/O completion port that a thread of the notifier serves.
#include "platform/folder_notifier.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/path_rules.h"
#include "win_text.h"

namespace tally::platform {
namespace {

using win::Wide;
using win::WinError;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// Local folders take up to 64 KiB of records per read; network shares no more.
constexpr DWORD kBufferSize = 64 * 1024;
constexpr ULONG_PTR kCloseKey = 0;

uint32_t KindOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return kEventCreate;
    case FILE_ACTION_REMOVED:
      return kEventRemove;
    case FILE_ACTION_MODIFIED:
      // Content, size and attribute changes all come as "modified"; the system does not
      // tell them apart.
      return kEventWrite;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return kEventRename;
    default:
      return 0;
  }
}

// One watched folder text. Lives until its last read has completed, even after Remove.
struct Watch {
  std::string path;  // cleaned, as events name it
  win::Handle dir;
  OVERLAPPED overlapped{};
  std::vector<char> buffer = std::vector<char>(kBufferSize);  // heap memory: DWORD-aligned
  bool removed = false;
};

class WindowsFolderNotifier : public FolderNotifier {
 public:
  explicit WindowsFolderNotifier(HANDLE port) : port_(port) {
    thread_ = std::thread([this] { Serve(); });
  }

  ~WindowsFolderNotifier() override {
    Close();
    if (thread_.joinable()) thread_.join();
  }

  Status Add(std::string_view folder) override {
    std::string path = AsFolderPath(CleanPath(folder));
    std::string key = FolderKey(path);
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return MakeError("folder notifier closed");
    if (by_key_.count(key) != 0) return Ok();
    auto watch = std::make_unique<Watch>();
    watch->path = path;
    watch->dir.reset(::CreateFileW(Wide(path).c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!watch->dir.valid()) return WinError("open folder " + path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(watch->dir.get(), &info)) {
      return WinError("inspect folder " + path);
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return MakeError("not a folder: " + path, ERROR_DIRECTORY);
    }
    const ULONG_PTR id = next_id_++;
    if (::CreateIoCompletionPort(watch->dir.get(), port_.get(), id, 0) == nullptr) {
      return WinError("watch folder " + path);
    }
    if (!Arm(*watch)) return WinError("ReadDirectoryChangesW " + path);
    by_key_[key] = id;
    watches_[id] = std::move(watch);
    return Ok();
  }

  Status Remove(std::string_view folder) override {
    std::string path = AsFolderPath(CleanPath(folder));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_key_.find(FolderKey(path));
    if (it == by_key_.end()) return MakeError("can't remove non-existent watch for: " + path);
    Watch& w = *watches_.at(it->second);
    by_key_.erase(it);
    // The pending read ends as aborted; its completion frees the watch.
    w.removed = true;
    ::CancelIoEx(w.dir.get(), &w.overlapped);
    return Ok();
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& [id, w] : watches_) {
        w->removed = true;
        ::CancelIoEx(w->dir.get(), &w->overlapped);
      }
      by_key_.clear();
      ready_cv_.notify_all();
    }
    ::PostQueuedCompletionStatus(port_.get(), 0, kCloseKey, nullptr);
  }

  FolderMessage Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    ready_cv_.wait(lock, [&] { return closed_ || !ready_.empty(); });
    if (closed_) return FolderMessage{};
    FolderMessage m = std::move(ready_.front());
    ready_.pop_front();
    return m;
  }

 private:
  // Starts the next read of `w`'s direct entries. Called with mu_ held.
  bool Arm(Watch& w) {
    w.overlapped = OVERLAPPED{};
    return ::ReadDirectoryChangesW(w.dir.get(), w.buffer.data(), kBufferSize, FALSE, kFilter,
                                   nullptr, &w.overlapped, nullptr) != 0;
  }

  void Serve() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR id = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &id, &ov, INFINITE);
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      std::lock_guard<std::mutex> lock(mu_);
      if (ov == nullptr) {
        // The close packet, or the port itself failed: nothing more will come either way.
        if (closed_ && AllDone()) return;
        if (id == kCloseKey && closed_) continue;
        ready_.push_back(Failure(WinError("GetQueuedCompletionStatus", err)));
        ready_cv_.notify_all();
        return;
      }
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;
      Watch& w = *it->second;
      if (w.removed) {
        watches_.erase(it);
        if (closed_ && AllDone()) return;
        continue;
      }
      if (err == ERROR_NOTIFY_ENUM_DIR || (err == ERROR_SUCCESS && bytes == 0)) {
        // More changes than the buffer holds: the system dropped them.
        ready_.push_back(Failure(MakeError(
            "folder change buffer overflow: some events were lost in " + w.path, ERROR_NOTIFY_ENUM_DIR)));
      } else if (err != ERROR_SUCCESS) {
        ready_.push_back(Failure(WinError("ReadDirectoryChangesW " + w.path, err)));
      } else {
        Parse(w, bytes);
      }
      ready_cv_.notify_all();
      if (!Arm(w)) {
        // The folder is gone (deleted or its volume removed): report it and stop watching it.
        ready_.push_back(Failure(WinError("ReadDirectoryChangesW " + w.path)));
        for (auto k = by_key_.begin(); k != by_key_.end(); ++k) {
          if (k->second == id) {
            by_key_.erase(k);
            break;
          }
        }
        watches_.erase(it);
      }
    }
  }

  bool AllDone() const { return watches_.empty(); }

  void Parse(const Watch& w, DWORD bytes) {
    DWORD off = 0;
    while (off < bytes) {
      const auto* rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buffer.data() + off);
      uint32_t kind = KindOf(rec->Action);
      if (kind != 0) {
        std::wstring_view name(rec->FileName, rec->FileNameLength / sizeof(WCHAR));
        FolderMessage m;
        m.type = FolderMessage::Type::kEvent;
        m.path = JoinPath({w.path, win::Utf8(name)});
        m.kinds = kind;
        ready_.push_back(std::move(m));
      }
      if (rec->NextEntryOffset == 0) break;
      off += rec->NextEntryOffset;
    }
  }

  static FolderMessage Failure(Error e) {
    FolderMessage m;
    m.type = FolderMessage::Type::kError;
    m.error = std::move(e);
    return m;
  }

  win::Handle port_;
  std::mutex mu_;  // guards everything below, and each Watch's state
  std::condition_variable ready_cv_;
  bool closed_ = false;
  ULONG_PTR next_id_ = 1;
  std::map<std::string, ULONG_PTR> by_key_;
  std::map<ULONG_PTR, std::unique_ptr<Watch>> watches_;
  std::deque<FolderMessage> ready_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderNotifier>> NewFolderNotifier() {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return WinError("CreateIoCompletionPort");
  return std::unique_ptr<FolderNotifier>(new WindowsFolderNotifier(port));
}

Result<std::string> UnreportedChangesFileSystem(std::string_view folder) {
  // ReadDirectoryChangesW on a share depends on the server forwarding its change notices,
  // which many NAS boxes and non-Windows servers do not do, or not reliably: every network
  // drive (a mapped letter or a UNC path) is taken as one whose changes go unreported.
  const std::wstring path = Wide(CleanPath(folder));
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(path.c_str(), root, MAX_PATH)) {
    return WinError("GetVolumePathNameW " + CleanPath(folder));
  }
  if (::GetDriveTypeW(root) == DRIVE_REMOTE) return std::string("network drive");
  return std::string();
}

// ReadDirectoryChangesW has no system-wide or per-user count of watches to run out of.
bool IsWatchLimitError(const Error&) { return false; }

}  // namespace tally::platform
