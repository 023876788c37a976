#include "platform/extract_sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/passwd_entry.h"
#include "platform/linux/run_command.h"
#include "platform/linux/unique_fd.h"

// Rights of Landlock ABI 3 and later, missing from older kernel headers.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// The sanitizers' run-time libraries reserve terabytes of address space and make system calls
// of their own: their builds leave the address-space limit out and have the filter log what
// it would refuse instead of killing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

Status WriteWhole(const char* path, std::string_view text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return PosixError(std::string("open ") + path, errno);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return PosixError(std::string("write ") + path, errno);
  }
  return Ok();
}

// Every capability out of the bounding set; needs CAP_SETPCAP in the current user namespace.
Status EmptyBoundingSet() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;  // past the kernel's last one
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      return PosixError(fmt::format("drop capability {} from the bounding set", cap), errno);
    }
  }
  return Ok();
}

Status ClearCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return PosixError("capset", errno);
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return PosixError("clear the ambient capabilities", errno);
  }
  return Ok();
}

// New user, mount, network and IPC namespaces for a process that is no longer root: the user
// namespace maps its own uid and gid only, its mounts stop propagating, and it has no network
// interface but a loopback that is down.
Status EnterNamespaces(const SandboxAccount& account) {
  // The maps below are this process's own /proc files, which a process that changed its uid
  // may only write while it is dumpable; it is made undumpable again at once.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return PosixError("PR_SET_DUMPABLE", errno);
  Status entered = [&]() -> Status {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0) {
      return PosixError("unshare", errno);
    }
    if (Status s = WriteWhole("/proc/self/setgroups", "deny"); !s) return s;
    if (Status s = WriteWhole("/proc/self/uid_map", fmt::format("{0} {0} 1\n", account.uid)); !s) {
      return s;
    }
    return WriteWhole("/proc/self/gid_map", fmt::format("{0} {0} 1\n", account.gid));
  }();
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (!entered) return entered;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return PosixError("make the mounts private", errno);
  }
  return Ok();
}

Status SetLimit(int resource, const char* name, int64_t soft, int64_t hard) {
  struct rlimit limit {
    static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)
  };
  if (::setrlimit(resource, &limit) != 0) return PosixError(std::string("setrlimit ") + name, errno);
  return Ok();
}

Status SetLimits(const SandboxRules& rules) {
  if (rules.address_space_bytes > 0 && !kSanitized) {
    if (Status s = SetLimit(RLIMIT_AS, "RLIMIT_AS", rules.address_space_bytes,
                            rules.address_space_bytes);
        !s) {
      return s;
    }
  }
  if (Status s = SetLimit(RLIMIT_FSIZE, "RLIMIT_FSIZE", rules.file_bytes, rules.file_bytes); !s) {
    return s;
  }
  // The soft limit sends SIGXCPU; the hard one a second later SIGKILL.
  if (Status s = SetLimit(RLIMIT_CPU, "RLIMIT_CPU", rules.cpu_seconds, rules.cpu_seconds + 1);
      !s) {
    return s;
  }
  if (Status s = SetLimit(RLIMIT_NOFILE, "RLIMIT_NOFILE", rules.open_files, rules.open_files);
      !s) {
    return s;
  }
  return SetLimit(RLIMIT_CORE, "RLIMIT_CORE", 0, 0);
}

// Writes anywhere but below the folder are refused: making, changing, removing or linking
// files and folders. Reading is left to the file permissions of the unprivileged account.
Status RestrictWrites(int folder, std::vector<std::string>& missing) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0,
                             LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    missing.push_back(fmt::format("Landlock: {}", std::strerror(errno)));
    return Ok();
  }
  uint64_t handled = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                     LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                     LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                     LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  uint64_t allowed = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                     LANDLOCK_ACCESS_FS_MAKE_REG;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) {
    handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
    allowed |= LANDLOCK_ACCESS_FS_TRUNCATE;
  }
  struct {
    uint64_t handled_access_fs;
  } ruleset_attr{handled};
  UniqueFd ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &ruleset_attr, sizeof ruleset_attr, 0)));
  if (!ruleset.valid()) return PosixError("landlock_create_ruleset", errno);
  struct landlock_path_beneath_attr beneath {};
  beneath.allowed_access = allowed;
  beneath.parent_fd = folder;
  if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) !=
      0) {
    return PosixError("landlock_add_rule", errno);
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return PosixError("landlock_restrict_self", errno);
  }
  return Ok();
}

// What reading an archive from a descriptor and writing files below a folder needs; any other
// system call kills the process (sockets, exec, ptrace, mount, new processes and threads,
// signals to others, ...).
Status FilterSystemCalls() {
  scmp_filter_ctx ctx = ::seccomp_init(kSanitized ? SCMP_ACT_LOG : SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) return MakeError("seccomp_init failed");
  const int allowed[] = {
      SCMP_SYS(read),          SCMP_SYS(readv),         SCMP_SYS(pread64),
      SCMP_SYS(write),         SCMP_SYS(writev),        SCMP_SYS(lseek),
      SCMP_SYS(close),         SCMP_SYS(fstat),         SCMP_SYS(newfstatat),
      SCMP_SYS(statx),         SCMP_SYS(stat),          SCMP_SYS(lstat),
      SCMP_SYS(open),          SCMP_SYS(openat),        SCMP_SYS(mkdir),
      SCMP_SYS(mkdirat),       SCMP_SYS(fchmod),        SCMP_SYS(fchmodat),
      SCMP_SYS(fcntl),         SCMP_SYS(getdents64),    SCMP_SYS(mmap),
      SCMP_SYS(munmap),        SCMP_SYS(mremap),        SCMP_SYS(mprotect),
      SCMP_SYS(brk),           SCMP_SYS(madvise),       SCMP_SYS(futex),
      SCMP_SYS(getrandom),     SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep),
      SCMP_SYS(nanosleep),     SCMP_SYS(rt_sigreturn),  SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(exit),          SCMP_SYS(exit_group),
  };
  int rc = 0;
  for (int call : allowed) {
    if ((rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0)) != 0) break;
  }
  if (rc == 0) rc = ::seccomp_load(ctx);
  ::seccomp_release(ctx);
  if (rc != 0) return PosixError("seccomp", -rc);
  return Ok();
}

std::string SignalText(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : fmt::format("signal {}", sig);
  switch (sig) {
    case SIGSYS:
      return name + " (a system call outside its filter)";
    case SIGXCPU:
      return name + " (its CPU time limit)";
    case SIGXFSZ:
      return name + " (its file size limit)";
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
      return name + " (a crash)";
    case SIGKILL:
      return name;
    default:
      return name;
  }
}

class LinuxSandboxedProcess final : public SandboxedProcess {
 public:
  LinuxSandboxedProcess(pid_t pid, UniqueFd report, UniqueFd pidfd)
      : pid_(pid), report_(std::move(report)), pidfd_(std::move(pidfd)) {}

  ~LinuxSandboxedProcess() override {
    if (!reaped_) Wait(Deadline::min(), /*kill_now=*/true);
  }

  Result<std::optional<std::string>> NextFrame(Deadline deadline, size_t max_bytes) override {
    uint32_t length = 0;
    Result<bool> head = ReadExactly(reinterpret_cast<char*>(&length), sizeof length, deadline,
                                    /*end_allowed=*/true);
    if (!head) return head.error();
    if (!*head) return std::optional<std::string>();
    length = le32toh(length);
    if (length > max_bytes) {
      return MakeError(fmt::format("a report frame of {} bytes, more than {}", length, max_bytes));
    }
    std::string payload(length, '\0');
    Result<bool> body = ReadExactly(payload.data(), length, deadline, /*end_allowed=*/false);
    if (!body) return body.error();
    return std::optional<std::string>(std::move(payload));
  }

  SandboxEnding Wait(Deadline deadline, bool kill_now) override {
    SandboxEnding ending;
    if (reaped_) return ending;
    bool killed = false;
    if (kill_now || !ExitsBy(deadline)) {
      // Still its own group: the process cannot make another one (the filter kills at fork),
      // and the group outlives nothing it could have started.
      ::kill(-pid_, SIGKILL);
      killed = true;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (killed && !kill_now) {
      ending.timed_out = true;
      ending.why = "ran past its deadline and was killed";
    } else if (WIFEXITED(status)) {
      ending.clean = WEXITSTATUS(status) == 0;
      ending.why = fmt::format("ended with status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      ending.why = "was killed by " + SignalText(WTERMSIG(status));
    }
    return ending;
  }

 private:
  // Whether the process has ended by `deadline` (it is not reaped here).
  bool ExitsBy(Deadline deadline) {
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (pidfd_.valid()) {
        const int ms = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        struct pollfd p {
          pidfd_.get(), POLLIN, 0
        };
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
        continue;
      }
      // Without pidfds (kernels before 5.3): a look every 10 ms.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return true;
      }
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      ::usleep(10000);
    }
  }

  // Fills `out`; false when the pipe ended before the first byte and `end_allowed`.
  Result<bool> ReadExactly(char* out, size_t size, Deadline deadline, bool end_allowed) {
    size_t done = 0;
    while (done < size) {
      const auto left = deadline - std::chrono::steady_clock::now();
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (ms <= 0) return MakeError("the deadline passed", ETIMEDOUT);
      struct pollfd p {
        report_.get(), POLLIN, 0
      };
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PosixError("poll", errno);
      if (n == 0) continue;
      const ssize_t got = ::read(report_.get(), out + done, size - done);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return PosixError("read the report", errno);
      if (got == 0) {
        if (done == 0 && end_allowed) return false;
        return MakeError("the report ended inside a frame");
      }
      done += static_cast<size_t>(got);
    }
    return true;
  }

  pid_t pid_;
  UniqueFd report_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

}  // namespace

bool ExtractSandboxSupported() { return true; }

Result<SandboxAccount> FindSandboxAccount(const std::string& name) {
  Result<PasswdEntry> entry = FindUserByName(name);
  if (!entry) return entry.error();
  if (entry->uid == 0 || entry->gid == 0) {
    return MakeError("user " + name + " is root or in group root: refused", EPERM);
  }
  return SandboxAccount{entry->uid, entry->gid, entry->name};
}

Status EnsureSandboxAccount(const std::string& name, const std::string& useradd) {
  if (FindUserByName(name)) return Ok();
  const std::vector<std::string> argv = {useradd,        "--system",    "--user-group",
                                         "--no-create-home", "--home-dir", "/nonexistent",
                                         "--shell",      "/usr/sbin/nologin", "--comment",
                                         "tally archive unpacking", name};
  Result<CommandOutput> out = RunCommand(argv);
  if (!out) return out.error();
  if (out->exit_status != 0) {
    return MakeError(fmt::format("{} ended with status {}: {}", CommandText(argv),
                                 out->exit_status, out->err));
  }
  return Ok();
}

Result<std::vector<std::string>> EnterExtractSandbox(
    const SandboxRules& rules, const std::function<void()>& before_filters) {
  std::vector<std::string> missing;
  // While still root: the bounding set, which needs CAP_SETPCAP. A new user namespace fills it
  // again (with capabilities that count in that namespace only): it is emptied once more there,
  // where the process holds CAP_SETPCAP whatever the service was given.
  Status bounding = EmptyBoundingSet();
  if (::setgroups(0, nullptr) != 0) return PosixError("setgroups", errno);
  if (::setresgid(rules.account.gid, rules.account.gid, rules.account.gid) != 0) {
    return PosixError("setresgid", errno);
  }
  if (::setresuid(rules.account.uid, rules.account.uid, rules.account.uid) != 0) {
    return PosixError("setresuid", errno);
  }
  if (::getuid() != rules.account.uid || ::geteuid() != rules.account.uid ||
      ::getgid() != rules.account.gid || ::getegid() != rules.account.gid) {
    return MakeError("the unprivileged identity did not take");
  }
  if (Status ns = EnterNamespaces(rules.account); !ns) {
    missing.push_back("namespaces: " + ns.error().message);
  } else {
    bounding = EmptyBoundingSet();
  }
  // Without CAP_SETPCAP and a user namespace (a unit written by an older version), the set
  // stays: no_new_privs and the filter (no execve) keep the process from ever using it.
  if (!bounding) missing.push_back("an empty capability bounding set: " + bounding.error().message);
  if (Status s = ClearCapabilities(); !s) return s.error();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return PosixError("no_new_privs", errno);
  if (Status s = SetLimits(rules); !s) return s.error();
  if (before_filters) before_filters();
  if (Status s = RestrictWrites(static_cast<int>(rules.writable_folder), missing); !s) {
    return s.error();
  }
  if (Status s = FilterSystemCalls(); !s) return s.error();
  return missing;
}

Status WriteReportFrame(intptr_t pipe, std::string_view payload) {
  const uint32_t length = htole32(static_cast<uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame.append(payload);
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    const ssize_t n = ::write(static_cast<int>(pipe), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("write the report", errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<SandboxFolder> SandboxFolder::Open(const std::string& path, const SandboxAccount& account) {
  SandboxFolder folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = static_cast<int>(folder.handle_);
  if (fd < 0) return PosixError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PosixError("fstat " + path, errno);
  if (st.st_uid != ::geteuid()) return MakeError(path + " is not the service's: refused", EPERM);
  if (::fchown(fd, account.uid, account.gid) != 0 || ::fchmod(fd, 0700) != 0) {
    return PosixError("give " + path + " to " + account.name, errno);
  }
  return folder;
}

SandboxFolder::SandboxFolder(SandboxFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

SandboxFolder& SandboxFolder::operator=(SandboxFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SandboxFolder::~SandboxFolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<int64_t> SandboxFolder::CheckFile(const std::string& relative) const {
  // One name at a time from the folder, none of them a link, "." or "..".
  std::vector<std::string> names;
  size_t from = 0;
  for (;;) {
    const size_t slash = relative.find('/', from);
    names.push_back(relative.substr(from, slash == std::string::npos ? std::string::npos
                                                                      : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == "..") {
      return MakeError("not a plain path below the folder", EINVAL);
    }
  }
  UniqueFd dir;
  int at = static_cast<int>(handle_);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(::openat(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return errno == ELOOP || errno == ENOTDIR
                 ? MakeError("the folder " + names[i] + " on its way is a link or no folder", errno)
                 : PosixError("open " + names[i], errno);
    }
    dir = std::move(next);
    at = dir.get();
  }
  UniqueFd file(::openat(at, names.back().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    return errno == ELOOP ? MakeError("a symbolic link", ELOOP) : PosixError("open", errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return PosixError("fstat", errno);
  if (!S_ISREG(st.st_mode)) return MakeError("not a regular file", EINVAL);
  if (st.st_nlink != 1) return MakeError(fmt::format("a file with {} links", st.st_nlink), EMLINK);
  return static_cast<int64_t>(st.st_size);
}

Result<std::unique_ptr<SandboxedProcess>> SandboxedProcess::Start(const Launch& launch) {
  int request[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (::pipe2(request, O_CLOEXEC) != 0) return PosixError("pipe", errno);
  UniqueFd request_read(request[0]), request_write(request[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return PosixError("pipe", errno);
  UniqueFd report_read(report[0]), report_write(report[1]);
  // Copies above the numbers the process gets, so no dup2 below overwrites a source.
  auto high = [](int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 10)); };
  UniqueFd sources[] = {high(request_read.get()), high(static_cast<int>(launch.archive)),
                        high(static_cast<int>(launch.folder)), high(report_write.get())};
  for (const UniqueFd& fd : sources) {
    if (!fd.valid()) return PosixError("dup", errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sources[0].get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, sources[1].get(), 3);
  posix_spawn_file_actions_adddup2(&actions, sources[2].get(), 4);
  posix_spawn_file_actions_adddup2(&actions, sources[3].get(), 5);
  // The log, the store, the sockets and every other descriptor of the service stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 6);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_env[] = {nullptr};

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attr, args.data(), no_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return PosixError("start " + launch.program, rc);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto process = std::make_unique<LinuxSandboxedProcess>(pid, std::move(report_read),
                                                         std::move(pidfd));
  // Only the process holds the write end now: the report ends when it does.
  for (UniqueFd& fd : sources) fd = UniqueFd();
  report_write = UniqueFd();
  request_read = UniqueFd();
  // A request fits the pipe's buffer, so this write never waits for the process. A process
  // that already ended must not end the service with SIGPIPE: the signal is blocked on this
  // thread and one it raised is taken back before it is unblocked.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const char* p = launch.request.data();
  size_t left = launch.request.size();
  while (left > 0) {
    const ssize_t n = ::write(request_write.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE) {
        const struct timespec now {};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
      break;  // the process ended already; its ending says why
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return std::unique_ptr<SandboxedProcess>(std::move(process));
}

}  // namespace tally::platform
