#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tally::platform {
namespace {

class FlockInstanceLock : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override { ::close(fd_); }  // closing the descriptor drops the flock

 private:
  int fd_;
};

// The user's runtime folder (XDG_RUNTIME_DIR, made by logind, 0700), else /tmp with the uid
// in the lock's name.
std::filesystem::path LockPath(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    return std::filesystem::path(runtime) / (name + ".lock");
  return std::filesystem::path("/tmp") / (name + "-" + std::to_string(::getuid()) + ".lock");
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& name) {
  const std::filesystem::path path = LockPath(name);
  // O_NOFOLLOW: in a shared folder another user's link must not steer the lock elsewhere.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return MakeError("open " + path.string() + ": " + std::strerror(errno), errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return MakeError("lock file " + path.string() + " is not ours");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return MakeError("flock " + path.string() + ": " + std::strerror(err), err);
  }
  return std::unique_ptr<InstanceLock>(new FlockInstanceLock(fd));
}

}  // namespace tally::platform
