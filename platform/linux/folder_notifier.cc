// The folder notifier on inotify. One inotify instance serves every folder; an eventfd wakes the
// reader when the notifier is closed.
#include "platform/folder_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "platform/path_rules.h"

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

uint32_t KindsOf(uint32_t mask) {
  uint32_t kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kEventCreate;
  if (mask & IN_MODIFY) kinds |= kEventWrite;
  if (mask & IN_DELETE) kinds |= kEventRemove;
  if (mask & IN_MOVED_FROM) kinds |= kEventRename;
  if (mask & IN_ATTRIB) kinds |= kEventChmod;
  return kinds;
}

class InotifyNotifier final : public FolderNotifier {
 public:
  InotifyNotifier(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

  ~InotifyNotifier() override {
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  Status Add(std::string_view folder) override {
    std::string path = CleanPath(folder);
    MutexLock lock(&mu_);
    if (closed_) return MakeError("folder notifier closed");
    int wd = inotify_add_watch(inotify_fd_, path.c_str(), kWatchMask);
    if (wd < 0) return PosixError("inotify_add_watch " + path, errno);
    // Texts naming the same folder (through a link) share one kernel watch; each text gets
    // the folder's events, as each would have a watch of its own on other systems.
    auto [it, added] = watches_.emplace(path, wd);
    if (!added && it->second != wd) {  // the text's old folder is gone; it names a new one
      std::erase(folders_[it->second], path);
      it->second = wd;
      added = true;
    }
    if (added) folders_[wd].push_back(path);
    return Ok();
  }

  Status Remove(std::string_view folder) override {
    std::string path = CleanPath(folder);
    MutexLock lock(&mu_);
    auto it = watches_.find(path);
    if (it == watches_.end()) return MakeError("can't remove non-existent watch for: " + path);
    int wd = it->second;
    watches_.erase(it);
    auto& texts = folders_[wd];
    std::erase(texts, path);
    if (!texts.empty()) return Ok();  // the kernel watch still serves another text
    folders_.erase(wd);
    if (inotify_rm_watch(inotify_fd_, wd) != 0) {
      return PosixError("inotify_rm_watch " + path, errno);
    }
    return Ok();
  }

  void Close() override {
    {
      MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
    }
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    (void)n;  // an eventfd write only fails when the counter is full, which wakes Next anyway
  }

  FolderMessage Next() override {
    for (;;) {
      if (IsClosed()) return FolderMessage{};
      if (!ready_.empty()) {
        FolderMessage m = std::move(ready_.front());
        ready_.pop_front();
        return m;
      }
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrorMessage(PosixError("poll", errno));
      }
      if (fds[1].revents != 0) continue;  // closed: reported at the top of the loop
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        Close();
        return ErrorMessage(MakeError("inotify descriptor failed"));
      }
      if (fds[0].revents & POLLIN) {
        if (auto s = ReadEvents(); !s) return ErrorMessage(s.error());
      }
    }
  }

 private:
  static FolderMessage ErrorMessage(Error e) {
    FolderMessage m;
    m.type = FolderMessage::Type::kError;
    m.error = std::move(e);
    return m;
  }

  bool IsClosed() {
    MutexLock lock(&mu_);
    return closed_;
  }

  // Reads what the kernel has and turns it into messages in `ready_`.
  Status ReadEvents() {
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t len = ::read(inotify_fd_, buf, sizeof(buf));
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) return Ok();
      return PosixError("read inotify", errno);
    }
    MutexLock lock(&mu_);
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        ready_.push_back(ErrorMessage(MakeError("inotify queue overflow: some events were lost")));
        continue;
      }
      auto folder = folders_.find(ev->wd);
      if (ev->mask & IN_IGNORED) {
        // The watch is gone (removed, or its folder deleted): forget it.
        if (folder != folders_.end()) {
          for (const std::string& text : folder->second) watches_.erase(text);
          folders_.erase(folder);
        }
        continue;
      }
      if (folder == folders_.end()) continue;  // an event still queued for a removed watch
      if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) {
        // The kernel's watch stays with a moved folder, so its events would go on coming under
        // the old text, which may by now name another folder or a link. End the watch here;
        // events still queued for it are dropped above.
        for (const std::string& text : folder->second) {
          watches_.erase(text);
          FolderMessage m;
          m.type = FolderMessage::Type::kGone;
          m.path = text;
          ready_.push_back(std::move(m));
        }
        folders_.erase(folder);
        (void)inotify_rm_watch(inotify_fd_, ev->wd);  // already gone with a deleted folder
        continue;
      }
      uint32_t kinds = KindsOf(ev->mask);
      if (kinds == 0) continue;
      std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      for (const std::string& text : folder->second) {
        FolderMessage m;
        m.type = FolderMessage::Type::kEvent;
        m.kinds = kinds;
        m.path = text;
        if (!name.empty()) {
          if (m.path != "/") m.path.push_back('/');
          m.path.append(name);
        }
        ready_.push_back(std::move(m));
      }
    }
    return Ok();
  }

  const int inotify_fd_;
  const int wake_fd_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Watch -> its folder texts.
  std::unordered_map<int, std::vector<std::string>> folders_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> watches_ GUARDED_BY(mu_);  // folder text -> watch
  std::deque<FolderMessage> ready_;                            // only touched by the thread in Next
};

}  // namespace

Result<std::unique_ptr<FolderNotifier>> NewFolderNotifier() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return PosixError("inotify_init1", errno);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return PosixError("eventfd", err);
  }
  return std::unique_ptr<FolderNotifier>(new InotifyNotifier(fd, wake));
}

namespace {

// File systems whose changes inotify does not see when they are made elsewhere: on another
// machine (network and cluster file systems) or behind the kernel's back (FUSE, where the
// daemon may change the files without the VFS seeing it). Magic numbers of statfs' f_type.
struct UnreportedFileSystem {
  uint32_t magic;
  const char* name;
};
constexpr UnreportedFileSystem kUnreported[] = {
    {0x6969, "nfs"},           {0x517B, "smb"},         {0xFF534D42, "cifs"},
    {0xFE534D42, "smb2"},      {0x65735546, "fuse"},    {0x73757245, "coda"},
    {0x5346414F, "afs"},       {0x6B414653, "afs"},     {0x00C36400, "ceph"},
    {0x01021997, "9p"},        {0x564C, "ncp"},         {0x01161970, "gfs2"},
    {0x7461636F, "ocfs2"},     {0x0BD00BD0, "lustre"},  {0x47504653, "gpfs"},
    {0x013111A8, "ibrix"},     {0x19830326, "fhgfs"},   {0xAAD7AAEA, "panfs"},
};

}  // namespace

Result<std::string> UnreportedChangesFileSystem(std::string_view folder) {
  const std::string path = CleanPath(folder);
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return PosixError("statfs " + path, errno);
  const auto magic = static_cast<uint32_t>(st.f_type);
  for (const UnreportedFileSystem& fs : kUnreported) {
    if (fs.magic == magic) return std::string(fs.name);
  }
  return std::string();
}

bool IsWatchLimitError(const Error& error) { return error.code == ENOSPC; }

}  // namespace tally::platform
