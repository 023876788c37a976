// The session named in a settings-style file, for machines without logind and for tests.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/config_lines.h"
#include "platform/linux/passwd_entry.h"
#include "platform/linux/user_runtime.h"
#include "platform/user_session.h"

namespace tally::platform {
namespace {

// The file decides whom a root process becomes, so only root may be able to change it. The
// checks and the read go through one descriptor so that the file cannot be swapped in between.
Result<std::string> ReadRootOwnedFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    return MakeError(fmt::format("open {}: {}", path, std::strerror(err)), err);
  }
  struct stat st {};
  std::string text;
  std::string refusal;
  if (fstat(fd, &st) != 0) {
    refusal = fmt::format("stat {}: {}", path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    refusal = fmt::format("refused {}: not a regular file", path);
  } else if (st.st_uid != 0) {
    refusal = fmt::format("refused {}: owned by uid {}, not by root", path, st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = fmt::format("refused {}: writable by group or others (mode {:04o})", path,
                          st.st_mode & 07777);
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        refusal = fmt::format("read {}: {}", path, std::strerror(errno));
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!refusal.empty()) return MakeError(refusal);
  return text;
}

Result<unsigned> ResolveUser(const std::string& user) {
  unsigned uid = 0;
  const char* end = user.data() + user.size();
  if (auto [p, ec] = std::from_chars(user.data(), end, uid); ec == std::errc() && p == end) {
    return uid;
  }
  Result<PasswdEntry> entry = FindUserByName(user);
  if (!entry) return entry.error();
  return entry->uid;
}

class FileSessionLocator : public SessionLocator {
 public:
  explicit FileSessionLocator(std::string path) : path_(std::move(path)) {}

  // Read on every call: the file may be written after the service started.
  Result<UserSession> ActiveSession() const override {
    Result<std::string> text = ReadRootOwnedFile(path_);
    if (!text) return text.error();

    UserSession session;
    std::string user;
    Status parsed = ParseConfigLines(
        *text, path_,
        [&](std::string_view key, std::string_view value) -> std::optional<std::string> {
          std::string* field = key == "user"              ? &user
                               : key == "display"         ? &session.display
                               : key == "wayland_display" ? &session.wayland_display
                               : key == "session_type"    ? &session.session_type
                               : key == "runtime_dir"     ? &session.runtime_dir
                               : key == "dbus_address"    ? &session.dbus_address
                                                          : nullptr;
          // A misspelt key would quietly start the program somewhere else: refuse it.
          if (field == nullptr) return std::string("not a key of a session file");
          *field = value;
          return std::string();
        },
        [](const std::string&) {});
    if (!parsed) return parsed.error();
    if (user.empty()) return MakeError(path_ + ": no user named");

    Result<unsigned> uid = ResolveUser(user);
    if (!uid) return MakeError(path_ + ": " + uid.error().message);
    session.uid = *uid;
    if (session.runtime_dir.empty()) session.runtime_dir = UserRuntimeDir(session.uid);
    if (session.dbus_address.empty()) session.dbus_address = SessionBusAddress(session.runtime_dir);
    return session;
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<SessionLocator> NewFileSessionLocator(const std::string& path) {
  return std::make_unique<FileSessionLocator>(path);
}

}  // namespace tally::platform
