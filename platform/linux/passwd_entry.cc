#include "platform/linux/passwd_entry.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace tally::platform {
namespace {

using Lookup = std::function<int(passwd*, char*, size_t, passwd**)>;

// The *_r lookups want a buffer of unknown size: grow it while they say ERANGE.
Result<PasswdEntry> Find(const Lookup& lookup, const std::string& what) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = lookup(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // No entry shows as a null result with rc 0 or, depending on the NSS module, ENOENT and
    // its kin.
    if (found == nullptr &&
        (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)) {
      return MakeError("no user " + what);
    }
    if (found == nullptr) {
      return MakeError("look up user " + what + ": " + std::strerror(rc), rc);
    }
    return PasswdEntry{found->pw_uid, found->pw_gid, found->pw_name,
                       found->pw_dir != nullptr ? found->pw_dir : "",
                       found->pw_shell != nullptr ? found->pw_shell : ""};
  }
}

}  // namespace

Result<PasswdEntry> FindUserByName(const std::string& name) {
  return Find([&](passwd* e, char* b, size_t n,
                  passwd** r) { return getpwnam_r(name.c_str(), e, b, n, r); },
              "named " + name);
}

Result<PasswdEntry> FindUserById(unsigned uid) {
  return Find([&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
              "with uid " + std::to_string(uid));
}

}  // namespace tally::platform
