#include "platform/linux/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace tally::platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// Bounds the rounds a name may take when someone keeps removing it between mkdir and open.
constexpr int kMaxCreateRounds = 8;

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

std::deque<std::string> Names(std::string_view path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string Joined(const std::string& walked, const std::string& name) {
  if (walked.empty()) return name;
  return walked.back() == '/' ? walked + name : walked + "/" + name;
}

// Whether only root can have made the link `link` in the folder `dir`.
bool PutByRoot(int dir, const struct stat& link) {
  struct stat st {};
  if (link.st_uid != 0 || ::fstat(dir, &st) != 0 || st.st_uid != 0) return false;
  if (st.st_mode & S_IWOTH) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

Result<std::string> ReadLinkAt(int dir, const std::string& name, const std::string& shown) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return PosixError("readlink " + shown, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Makes the folder `name` in `dir`, owned like `dir`. An existing entry is left for the caller
// to open (or refuse).
Status MakeChild(int dir, const std::string& name, const std::string& shown) {
  if (::mkdirat(dir, name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Ok();
    return PosixError("mkdir " + shown, errno);
  }
  UniqueFd child(::openat(dir, name.c_str(), kFolderFlags));
  struct stat parent {};
  if (child.valid() && ::fstat(dir, &parent) == 0) {
    // Only root may give a folder away; a process of another user made it its own, which is
    // what it can write to anyway.
    (void)::fchown(child.get(), parent.st_uid, parent.st_gid);
  }
  return Ok();
}

}  // namespace

Result<UniqueFd> OpenFolderNoFollow(const std::string& path, bool create) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string walked = absolute ? "/" : "";
  UniqueFd dir(::open(absolute ? "/" : ".", kFolderFlags & ~O_NOFOLLOW));
  if (!dir.valid()) return PosixError("open " + (absolute ? walked : "."), errno);

  std::deque<std::string> names = Names(path);
  int links = 0;
  int create_rounds = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    const std::string here = Joined(walked, name);
    UniqueFd next(::openat(dir.get(), name.c_str(), kFolderFlags));
    if (next.valid()) {
      dir = std::move(next);
      walked = here;
      create_rounds = 0;
      continue;
    }
    const int err = errno;
    if (err == ENOENT && create && ++create_rounds <= kMaxCreateRounds) {
      if (Status made = MakeChild(dir.get(), name, here); !made) return made.error();
      names.push_front(name);  // opened on the next round, again without following a link
      continue;
    }
    // O_NOFOLLOW fails with ELOOP on a link (ENOTDIR with some file systems); anything else
    // is the error itself.
    if (err != ELOOP && err != ENOTDIR) return PosixError("open " + here, err);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PosixError("stat " + here, errno);
    }
    if (!S_ISLNK(st.st_mode)) return PosixError("open " + here, err);
    if (!PutByRoot(dir.get(), st)) {
      return MakeError(here + " is a link that another user can change: not followed", ELOOP);
    }
    if (++links > kMaxLinks) return PosixError("open " + path, ELOOP);
    Result<std::string> target = ReadLinkAt(dir.get(), name, here);
    if (!target) return target.error();
    std::deque<std::string> more = Names(*target);
    names.insert(names.begin(), more.begin(), more.end());
    if (!target->empty() && target->front() == '/') {
      dir = UniqueFd(::open("/", kFolderFlags & ~O_NOFOLLOW));
      if (!dir.valid()) return PosixError("open /", errno);
      walked = "/";
    }
  }
  return dir;
}

}  // namespace tally::platform
