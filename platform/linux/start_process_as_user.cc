// Starting a program as the user of the active session: fork twice, take on the user, exec;
// where the user's own service manager runs, the same with systemd-run, which has the manager
// start the program.
// Everything the new process needs is built before the first fork; between fork and exec only
// async-signal-safe calls run, because the service has other threads whose locks may be held.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line_words.h"
#include "platform/linux/passwd_entry.h"
#include "platform/user_session.h"

namespace tally::platform {
namespace {

constexpr char kNoSession[] = "get current user session token: ";
constexpr char kNoUser[] = "get duplicate user token for current user session: ";
constexpr char kNoProcess[] = "create process as user: ";

// The search path a fresh login gets; the service's own PATH is none of the program's business.
constexpr char kUserPath[] = "/usr/local/bin:/usr/bin:/bin";

// The client that asks a user's own service manager (systemd --user) to start a program.
constexpr char kSystemdRun[] = "/usr/bin/systemd-run";

// What the new process sends back when a step before exec fails; nothing arrives when exec
// succeeded (the report pipe closes on exec).
enum class Step : int {
  kSetsid = 1,
  kFork,
  kStdio,
  kSetgroups,
  kSetgid,
  kSetuid,
  kRootKept,
  kChdir,
  kExec,
};
struct Report {
  Step step;
  int err;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Moves the descriptor to 3 or above, so that it survives standard streams being replaced.
  bool KeepAboveStdio() {
    if (fd_ > 2) return true;
    int moved = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    Close();
    fd_ = moved;
    return true;
  }

 private:
  int fd_;
};

// Everything the new process needs, ready before the fork.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string working_dir;
  int fd_limit = 0;  // highest descriptor to close when close_range is missing
  // The program is systemd-run, waited for (ThroughUserManager), not the program itself.
  bool through_manager = false;
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Result<std::vector<gid_t>> GroupsOf(const PasswdEntry& user) {
  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 16; ++tries) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
  }
  return MakeError(fmt::format("group list of {}: too many groups", user.name));
}

void AddIfSet(std::vector<std::string>& env, const char* name, const std::string& value) {
  if (!value.empty()) env.push_back(fmt::format("{}={}", name, value));
}

[[noreturn]] void Fail(int report_fd, Step step, int err) {
  Report report{step, err};
  ssize_t ignored = write(report_fd, &report, sizeof report);
  (void)ignored;
  _exit(127);
}

void CloseAllBut(int keep, int fd_limit) {
  bool closed =
      (keep == 3 || close_range(3, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0;
  if (closed) return;
  for (int fd = 3; fd <= fd_limit; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The program's own process, from the fork until exec. Signals are all blocked on entry.
[[noreturn]] void BecomeProgram(const Launch& launch, int report_fd, int null_fd) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(null_fd, fd) < 0) Fail(report_fd, Step::kStdio, errno);
  }
  CloseAllBut(report_fd, launch.fd_limit);

  if (setgroups(launch.groups.size(), launch.groups.data()) != 0) {
    Fail(report_fd, Step::kSetgroups, errno);
  }
  if (setgid(launch.gid) != 0) Fail(report_fd, Step::kSetgid, errno);
  if (setuid(launch.uid) != 0) Fail(report_fd, Step::kSetuid, errno);
  // With a capability or a saved id left over, the user's program could become root again.
  if (launch.uid != 0 && setuid(0) == 0) Fail(report_fd, Step::kRootKept, 0);

  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);  // some refuse: fine
  umask(022);

  if (!launch.working_dir.empty() && chdir(launch.working_dir.c_str()) != 0) {
    Fail(report_fd, Step::kChdir, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
  Fail(report_fd, Step::kExec, errno);
}

// True when the user's own service manager runs: its private socket is in the user's runtime
// folder (pam_systemd's layout), and the program that talks to it is there.
bool UserManagerRuns(const std::string& runtime_dir) {
  if (runtime_dir.empty()) return false;
  struct stat st {};
  const std::string socket = runtime_dir + "/systemd/private";
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && access(kSystemdRun, X_OK) == 0;
}

// The launch turned into one of systemd-run: the user's manager starts the program as a
// transient service of its own, so the program lives in the user's control group with the
// manager's context, outside the service's (its confinement, its control group, its stop).
// The program's environment goes by name (--setenv=NAME: the value is taken from systemd-run's
// environment, which is the program's), never on a command line. The manager names argv[0]
// after the program's path. systemd-run ends once the program has been executed
// (--service-type=exec), with a status that says whether it was.
void ThroughUserManager(Launch& launch) {
  std::vector<std::string> run = {kSystemdRun, "--user", "--quiet", "--collect",
                                  "--service-type=exec"};
  for (const std::string& entry : launch.env) {
    run.push_back("--setenv=" + entry.substr(0, entry.find('=')));
  }
  if (!launch.working_dir.empty()) run.push_back("--working-directory=" + launch.working_dir);
  run.push_back("--");
  run.push_back(launch.program);
  run.insert(run.end(), launch.args.begin() + 1, launch.args.end());
  launch.program = kSystemdRun;
  launch.args = std::move(run);
  launch.working_dir.clear();  // systemd-run's own folder does not matter
  launch.through_manager = true;
}

Error ReportError(const Report& report, const Launch& launch) {
  const char* why = std::strerror(report.err);
  switch (report.step) {
    case Step::kSetsid:
      return MakeError(fmt::format("{}setsid: {}", kNoProcess, why), report.err);
    case Step::kFork:
      return MakeError(fmt::format("{}fork: {}", kNoProcess, why), report.err);
    case Step::kStdio:
      return MakeError(fmt::format("{}open standard streams on /dev/null: {}", kNoProcess, why),
                       report.err);
    case Step::kSetgroups:
      return MakeError(fmt::format("{}setgroups: {}", kNoUser, why), report.err);
    case Step::kSetgid:
      return MakeError(fmt::format("{}setgid {}: {}", kNoUser, launch.gid, why), report.err);
    case Step::kSetuid:
      return MakeError(fmt::format("{}setuid {}: {}", kNoUser, launch.uid, why), report.err);
    case Step::kRootKept:
      return MakeError(
          fmt::format("{}root privileges remain after setuid {}", kNoUser, launch.uid));
    case Step::kChdir:
      return MakeError(fmt::format("{}chdir {}: {}", kNoProcess, launch.working_dir, why),
                       report.err);
    case Step::kExec:
      return MakeError(fmt::format("{}execve {}: {}", kNoProcess, launch.program, why), report.err);
  }
  return MakeError(fmt::format("{}unknown failure report", kNoProcess));
}

// The failure report of the new process; nothing when exec succeeded.
Result<std::optional<Report>> ReadReport(int fd) {
  Report report{};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = read(fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError(fmt::format("{}read report: {}", kNoProcess, std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return std::optional<Report>();
  if (got < sizeof report) return MakeError(fmt::format("{}truncated failure report", kNoProcess));
  return std::optional<Report>(report);
}

}  // namespace

Status StartProcessAsCurrentUser(const SessionLocator& sessions, const std::string& app_path,
                                 const std::string& command_line, const std::string& working_dir,
                                 const std::vector<std::string>& extra_env) {
  Result<UserSession> session = sessions.ActiveSession();
  if (!session) return MakeError(kNoSession + session.error().message, session.error().code);

  // Only root can become another user; say so now rather than from inside the new process.
  if (geteuid() != 0) return MakeError(kNoUser + std::string(std::strerror(EPERM)), EPERM);
  Result<PasswdEntry> user = FindUserById(session->uid);
  if (!user) return MakeError(kNoUser + user.error().message, user.error().code);
  Result<std::vector<gid_t>> groups = GroupsOf(*user);
  if (!groups) return MakeError(kNoUser + groups.error().message);

  Launch launch;
  launch.uid = user->uid;
  launch.gid = user->gid;
  launch.groups = std::move(*groups);
  launch.working_dir = working_dir;
  launch.args = CommandLineWords(command_line);
  // As on Windows: no command line runs the program under its own path, no path runs the
  // command line's first word.
  if (launch.args.empty()) launch.args.push_back(app_path);
  launch.program = app_path.empty() ? launch.args.front() : app_path;
  if (launch.program.empty()) return MakeError(std::string(kNoProcess) + "no program to start");

  // A login's environment (login(1) falls back to "/" and /bin/sh the same way).
  const std::string home = user->home.empty() ? "/" : user->home;
  const std::string shell = user->shell.empty() ? "/bin/sh" : user->shell;
  launch.env = {"HOME=" + home, "USER=" + user->name, "LOGNAME=" + user->name, "SHELL=" + shell,
                std::string("PATH=") + kUserPath};
  AddIfSet(launch.env, "XDG_RUNTIME_DIR", session->runtime_dir);
  AddIfSet(launch.env, "DISPLAY", session->display);
  AddIfSet(launch.env, "WAYLAND_DISPLAY", session->wayland_display);
  AddIfSet(launch.env, "DBUS_SESSION_BUS_ADDRESS", session->dbus_address);
  AddIfSet(launch.env, "XDG_SESSION_TYPE", session->session_type);
  for (const std::string& entry : extra_env) {
    const size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos || entry.find('\0') != std::string::npos) {
      return MakeError(std::string(kNoProcess) + "malformed environment entry");
    }
    const std::string_view name(entry.data(), eq + 1);  // with its '='
    std::erase_if(launch.env, [&](const std::string& e) { return e.starts_with(name); });
    launch.env.push_back(entry);
  }
  // Under systemd, where the user's own manager runs, that manager starts the program; where
  // none runs (no login session of the user, no systemd) the program is started from here.
  if (UserManagerRuns(session->runtime_dir)) ThroughUserManager(launch);
  launch.argv = Pointers(launch.args);
  launch.envp = Pointers(launch.env);

  rlimit files{};
  launch.fd_limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                        : 1 << 16;

  Fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (null_fd.get() < 0 || !null_fd.KeepAboveStdio()) {
    return MakeError(fmt::format("{}open /dev/null: {}", kNoProcess, std::strerror(errno)), errno);
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return MakeError(fmt::format("{}pipe: {}", kNoProcess, std::strerror(errno)), errno);
  }
  Fd report_in(ends[0]);
  Fd report_out(ends[1]);
  if (!report_out.KeepAboveStdio()) {
    return MakeError(fmt::format("{}pipe: {}", kNoProcess, std::strerror(errno)), errno);
  }

  // No handler of the service may run in the children before they reset the dispositions.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t child = fork();
  int fork_err = errno;
  if (child == 0) {
    // The intermediate process: leaves the service's session, so that the program gets its
    // own, and exits at once, so that init adopts the program and reaps it. systemd-run is
    // short-lived and waited for: it is the child itself.
    close(report_in.get());
    if (setsid() < 0) Fail(report_out.get(), Step::kSetsid, errno);
    if (launch.through_manager) BecomeProgram(launch, report_out.get(), null_fd.get());
    pid_t program = fork();
    if (program < 0) Fail(report_out.get(), Step::kFork, errno);
    if (program == 0) BecomeProgram(launch, report_out.get(), null_fd.get());
    _exit(0);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (child < 0) {
    return MakeError(fmt::format("{}fork: {}", kNoProcess, std::strerror(fork_err)), fork_err);
  }
  report_out.Close();
  null_fd.Close();
  // ECHILD: a SIGCHLD set to SIG_IGN, or another waiter, reaped it already. systemd-run is
  // waited for after its exec (the report pipe closes then), to learn how the start went.
  auto reap = [&]() -> std::optional<int> {
    int status = 0;
    pid_t got;
    while ((got = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == child ? std::optional<int>(status) : std::nullopt;
  };
  if (!launch.through_manager) reap();
  Result<std::optional<Report>> report = ReadReport(report_in.get());
  std::optional<int> status = launch.through_manager ? reap() : std::nullopt;
  if (!report) return report.error();
  if (*report) return ReportError(**report, launch);
  if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
    return MakeError(fmt::format("{}{} --user: {}", kNoProcess, kSystemdRun,
                                 WIFEXITED(*status)
                                     ? fmt::format("exit status {}", WEXITSTATUS(*status))
                                     : fmt::format("signal {}", WTERMSIG(*status))));
  }
  return Ok();
}

}  // namespace tally::platform
