/*
 * Tests launching a program as the logged-on user, together with the session look-ups behind it.
 * LaunchTest needs root. Once per binary it creates a throw-away user and a supplementary group.
 * Before each test it copies the probe under a name with a blank and writes a session.conf naming
 * that user. It then reads back over a FIFO what the started probe saw. The file locator is driven
 * by rewriting session.conf's text, mode and owner for each case. The logind locator is driven by
 * fake state under /run/systemd inside a private mount namespace. Error cases compare whole
 * messages, and the launch cases also check that no child is left unreaped.
 */
#include "platform/user_session.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "platform/linux/run_command.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// Each prefix names the step that failed. An error from StartProcessAsCurrentUser is expected to
// be one of these followed by the step's own message, for example kNoProcess + "no program to
// start".
constexpr char kNoSession[] = "get current user session token: ";
constexpr char kNoUser[] = "get duplicate user token for current user session: ";
constexpr char kNoProcess[] = "create process as user: ";

// Stands in for the system's session look-up.
class FixedSessionLocator : public SessionLocator {
 public:
  explicit FixedSessionLocator(Result<UserSession> session) : session_(std::move(session)) {}
  // Returns the same session or error on every call, so a case fixes the look-up's outcome without
  // touching any system state.
  Result<UserSession> ActiveSession() const override { return session_; }

 private:
  Result<UserSession> session_;
};

// The display, type and the usual runtime folder and bus are fixed, so only the uid decides
// whether the user can be found.
UserSession SessionOf(unsigned uid) {
  UserSession s;
  s.uid = uid;
  s.display = ":99";
  s.session_type = "x11";
  s.runtime_dir = "/run/user/" + std::to_string(uid);
  s.dbus_address = "unix:path=/run/user/" + std::to_string(uid) + "/bus";
  return s;
}

// Gives the text that the tables compare; a success becomes "(success)", which shows up as a
// readable mismatch against an expected error message.
std::string ErrorOf(const Status& status) { return status ? "(success)" : status.error().message; }

// Nothing that the launch forked may be left for this process to reap.
void ExpectNoChildLeft() {
  // errno is cleared so that the check reads what this waitpid set. With no children at all,
  // waitpid fails with ECHILD; a zombie child would give its pid, and a running one would give 0.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child of the test process is left over";
}

void WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary stream is closed at the end of the statement, so the text is complete before
  // chmod sets the exact mode, which the umask may have narrowed at creation.
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A user and a supplementary group of its own, made for this test binary and removed after.
class LaunchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root nothing is created, and SetUp then skips every test. The pid in the names keeps
    // concurrent runs apart. -M makes no home, which is why the /nonexistent home later shows up
    // as HOME. The first failing command stops setup and leaves setup_error_ for SetUp to report
    // in every test.
    if (geteuid() != 0) return;
    const std::string pid = std::to_string(getpid());
    user_ = "tallytest" + pid;
    group_ = "tallytestg" + pid;
    home_ = "/nonexistent/" + user_;
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"/usr/sbin/groupadd", group_},
          std::vector<std::string>{"/usr/sbin/useradd", "-M", "-d", home_, "-s", "/bin/sh", "-G",
                                   group_, user_}}) {
      Result<CommandOutput> out = RunCommand(cmd);
      if (!out || out->exit_status != 0) {
        // When the command could not be run at all, its error message is used instead of its
        // stderr.
        setup_error_ = CommandText(cmd) + ": " + (out ? out->err : out.error().message);
        return;
      }
    }
    passwd* pw = getpwnam(user_.c_str());
    group* gr = getgrnam(group_.c_str());
    if (pw == nullptr || gr == nullptr) {
      setup_error_ = "the new user or group cannot be found";
      return;
    }
    uid_ = pw->pw_uid;
    // gid_ is the user's primary group, made by useradd; extra_gid_ is the supplementary group
    // that the launch must also grant.
    gid_ = pw->pw_gid;
    extra_gid_ = gr->gr_gid;
  }

  static void TearDownTestSuite() {
    // user_ is set only under root. Failures are ignored because a partial setup may have created
    // only some of these.
    if (user_.empty()) return;
    (void)RunCommand({"/usr/sbin/userdel", user_});
    (void)RunCommand({"/usr/sbin/groupdel", group_});
    // useradd made a group of the user's name; userdel removes it, unless configured not to.
    (void)RunCommand({"/usr/sbin/groupdel", user_});
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a user and starts programs as it";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    // A random folder name keeps tests, and runs sharing TempDir, from seeing one another's files.
    dir_ = fs::path(::testing::TempDir()) / ("launch_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "run");
    // These modes let the test user pass through dir_ and into work, whatever the umask gave
    // create_directories.
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ / "work", fs::perms(0755));
    // Copied where the test user can reach it, under a name with a blank.
    probe_ = dir_ / "launch probe";
    fs::copy_file(TALLY_LAUNCH_PROBE, probe_);
    fs::permissions(probe_, fs::perms(0755));
    session_file_ = dir_ / "session.conf";
    // The file locator accepts the file only if root owns it and neither group nor others can
    // write it; mode 0600 from a root test satisfies both.
    WriteFile(session_file_,
              "user = " + user_ + "\ndisplay = :99\nsession_type = x11\nruntime_dir = " +
                  (dir_ / "run").string() + "\n",
              0600);
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Status StartProbe(const std::string& command_line, const std::string& working_dir,
                    const std::vector<std::string>& extra_env = {}) {
    // Every launch test goes through the file-based locator and the session.conf written in SetUp.
    return StartProcessAsCurrentUser(*NewFileSessionLocator(session_file_), probe_, command_line,
                                     working_dir, extra_env);
  }

  // The "key=value" lines the probe writes into the FIFO in its working folder. The wait has
  // a generous limit only so that a probe that never writes fails the test instead of hanging.
  std::multimap<std::string, std::string> ReadProbe(const fs::path& fifo) {
    std::multimap<std::string, std::string> lines;
    // O_NONBLOCK lets open return without a writer. The probe's own blocking O_WRONLY open waits
    // for this reader, and poll then waits for its data.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "open " << fifo << ": " << std::strerror(errno);
      return lines;
    }
    std::string text;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      // poll returns 0 when the 60 s limit passes and -1 on error; either ends the read with a
      // failure.
      if (poll(&p, 1, 60000) <= 0) {
        ADD_FAILURE() << "the probe wrote nothing";
        break;
      }
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      // EAGAIN and EINTR only mean poll again. A read of 0, once the probe has closed its end, or
      // any other error ends the loop.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    close(fd);
    size_t pos = 0;
    // Only newline-terminated lines are kept, and each is split at its first '=', so "env=A=b"
    // gives key "env" and value "A=b".
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string line = text.substr(pos, nl - pos);
      size_t eq = line.find('=');
      lines.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return lines;
  }

  static std::vector<std::string> All(const std::multimap<std::string, std::string>& lines,
                                      const std::string& key) {
    std::vector<std::string> out;
    // A multimap keeps equal keys in insertion order, so values come back in the order the probe
    // wrote them; the argument check relies on this.
    for (auto [it, end] = lines.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
  }

  static std::string One(const std::multimap<std::string, std::string>& lines,
                         const std::string& key) {
    std::vector<std::string> all = All(lines, key);
    // A "(n values)" text can never equal an expected value, so a missing or repeated key fails
    // the comparison visibly.
    return all.size() == 1 ? all[0] : "(" + std::to_string(all.size()) + " values)";
  }

  // Static: these are set once per binary in SetUpTestSuite and shared by every test of the
  // fixture.
  static inline std::string user_, group_, home_, setup_error_;
  static inline unsigned uid_ = 0, gid_ = 0, extra_gid_ = 0;
  fs::path dir_, probe_, session_file_;
};

TEST_F(LaunchTest, StartsTheProgramAsTheSessionUserWithNothingOfTheCaller) {
  const fs::path work = dir_ / "work";
  // The FIFO must belong to the test user, because with mode 0600 the probe could not otherwise
  // open it for writing.
  ASSERT_EQ(mkfifo((work / "probe.fifo").c_str(), 0600), 0);
  ASSERT_EQ(chown((work / "probe.fifo").c_str(), uid_, gid_), 0);

  // What the caller has that the program must not get: a variable, a descriptor without
  // close-on-exec, a blocked and an ignored signal, a strict file-creation mask.
  setenv("TALLY_SERVICE_SECRET", "1", 1);
  // Opened without O_CLOEXEC, so it survives exec unless the launcher closes it.
  int leaked = open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t usr1, saved_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &saved_mask);
  struct sigaction ignore {
  }, saved_usr2{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &saved_usr2);
  mode_t saved_umask = umask(077);

  // The path is quoted for its blank. The last word holds a blank and an escaped quote, and must
  // arrive as the single argument tok en"x.
  const std::string command_line = "\"" + probe_.string() + "\" -t \"tok en\\\"x\"";
  Status started = StartProbe(command_line, work.string());

  // Restored right after the launch and before any assertion, so a failed check cannot leave this
  // state behind for later tests.
  umask(saved_umask);
  sigaction(SIGUSR2, &saved_usr2, nullptr);
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  close(leaked);
  unsetenv("TALLY_SERVICE_SECRET");
  ASSERT_TRUE(started) << ErrorOf(started);
  // The probe is still blocked opening the FIFO at this point, yet it must not be a child of this
  // process.
  ExpectNoChildLeft();

  auto got = ReadProbe(work / "probe.fifo");
  EXPECT_EQ(All(got, "arg"), (std::vector<std::string>{probe_.string(), "-t", "tok en\"x"}));
  for (const char* key : {"uid", "euid"}) EXPECT_EQ(One(got, key), std::to_string(uid_)) << key;
  for (const char* key : {"gid", "egid"}) EXPECT_EQ(One(got, key), std::to_string(gid_)) << key;
  std::vector<std::string> groups = All(got, "group");
  EXPECT_EQ(std::set<std::string>(groups.begin(), groups.end()),
            (std::set<std::string>{std::to_string(gid_), std::to_string(extra_gid_)}));
  // canonical resolves any symlinks in TempDir, matching the resolved path that getcwd reports.
  EXPECT_EQ(One(got, "cwd"), fs::canonical(work).string());
  std::vector<std::string> env = All(got, "env");
  // Compared as a set: order is free, but nothing else may appear, so TALLY_SERVICE_SECRET and the
  // rest of the caller's environment must be absent. The bus address follows the runtime_dir given
  // in the session file.
  EXPECT_EQ(std::set<std::string>(env.begin(), env.end()),
            (std::set<std::string>{
                "HOME=" + home_, "USER=" + user_, "LOGNAME=" + user_, "SHELL=/bin/sh",
                "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                "DISPLAY=:99", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "run/bus").string(),
                "XDG_SESSION_TYPE=x11"}));
  // Only the three standard descriptors, each on /dev/null; the /dev/zero descriptor opened above
  // must not appear.
  EXPECT_EQ(All(got, "fd"),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // An all-zero mask means that neither SIGUSR1, blocked above, nor SIGUSR2, ignored above,
  // carried over.
  EXPECT_EQ(One(got, "SigBlk"), "0000000000000000");
  EXPECT_EQ(One(got, "SigIgn"), "0000000000000000");
  // The program gets 022, not the caller's 077.
  EXPECT_EQ(One(got, "umask"), "022");
  // A session of its own, led by the intermediate process rather than by the program.
  EXPECT_NE(One(got, "sid"), std::to_string(getsid(0)));
  EXPECT_EQ(One(got, "pgid"), One(got, "sid"));
}

// What the caller hands over by the environment is added to the user's, replacing a namesake;
// a malformed entry starts nothing.
TEST_F(LaunchTest, ExtraEnvironmentIsAddedOrReplacesItsNamesake) {
  const fs::path work = dir_ / "work";
  ASSERT_EQ(mkfifo((work / "probe.fifo").c_str(), 0600), 0);
  ASSERT_EQ(chown((work / "probe.fifo").c_str(), uid_, gid_), 0);
  // A value may itself hold '=' and blanks, since only the first '=' ends the name. DISPLAY=:7
  // must replace the session file's :99.
  Status started = StartProbe("", work.string(), {"VELMORA_TOKEN=t=ok en", "DISPLAY=:7"});
  ASSERT_TRUE(started) << ErrorOf(started);
  auto got = ReadProbe(work / "probe.fifo");
  EXPECT_EQ(All(got, "arg"), (std::vector<std::string>{probe_.string()}));
  std::vector<std::string> env = All(got, "env");
  std::set<std::string> vars(env.begin(), env.end());
  // Equal sizes show that no entry appears twice, so the replaced DISPLAY is not kept beside the
  // new one.
  EXPECT_EQ(env.size(), vars.size());
  EXPECT_TRUE(vars.count("VELMORA_TOKEN=t=ok en"));
  EXPECT_TRUE(vars.count("DISPLAY=:7"));
  EXPECT_FALSE(vars.count("DISPLAY=:99"));
  EXPECT_TRUE(vars.count("USER=" + user_));

  // Refused entries: one with no '=', one with an empty name, and one with an embedded NUL (the
  // length 5 keeps the \0 inside the string).
  for (const std::string& bad : {std::string("NOEQUALS"), std::string("=x"),
                                 std::string("A=b\0c", 5)}) {
    Status refused = StartProbe("", work.string(), {bad});
    EXPECT_EQ(ErrorOf(refused), "create process as user: malformed environment entry");
  }
  ExpectNoChildLeft();
}

TEST_F(LaunchTest, FailuresOnTheWayToTheProgramComeBackAsErrors) {
  // Root may enter and run these; the user may not, which shows the steps run as the user.
  const fs::path private_dir = dir_ / "private";
  fs::create_directory(private_dir);
  fs::permissions(private_dir, fs::perms(0700));
  const fs::path private_probe = dir_ / "private probe";
  fs::copy_file(probe_, private_probe);
  fs::permissions(private_probe, fs::perms(0700));
  // A uid expected to have no account, for the case where the user cannot be found.
  const unsigned unknown_uid = 3999999999u;

  struct Case {
    Result<UserSession> session;
    std::string app;
    std::string working_dir;
    std::string error;
  };
  // The prefix shows which stage each failure belongs to: session look-up, then user, then
  // process. The execve and chdir failures happen on the far side of the launch, but their errno
  // text must still reach the caller.
  const Case cases[] = {
      {SessionOf(uid_), (dir_ / "missing").string(), "",
       kNoProcess + ("execve " + (dir_ / "missing").string()) + ": No such file or directory"},
      {SessionOf(uid_), private_probe.string(), "",
       kNoProcess + ("execve " + private_probe.string()) + ": Permission denied"},
      {SessionOf(uid_), probe_.string(), (dir_ / "missing").string(),
       kNoProcess + ("chdir " + (dir_ / "missing").string()) + ": No such file or directory"},
      {SessionOf(uid_), probe_.string(), private_dir.string(),
       kNoProcess + ("chdir " + private_dir.string()) + ": Permission denied"},
      {SessionOf(unknown_uid), probe_.string(), "",
       kNoUser + ("no user with uid " + std::to_string(unknown_uid))},
      {MakeError("nobody is logged on"), probe_.string(), "",
       kNoSession + std::string("nobody is logged on")},
      {SessionOf(uid_), "", "", kNoProcess + std::string("no program to start")},
  };
  for (const Case& c : cases) {
    Status started =
        StartProcessAsCurrentUser(FixedSessionLocator(c.session), c.app, "", c.working_dir);
    EXPECT_EQ(ErrorOf(started), c.error);
    // Checked after every case: a launch that fails after forking must still reap what it forked.
    ExpectNoChildLeft();
  }
}

TEST_F(LaunchTest, SessionFileNamesTheUserAndTheDisplay) {
  const std::string uid = std::to_string(uid_);
  struct Case {
    std::string text;
    mode_t mode;
    unsigned owner;
    std::string error;  // empty: the session below
    UserSession session;
  };
  auto session = [](unsigned u, std::string display, std::string wayland, std::string type,
                    std::string runtime, std::string bus) {
    // Builds a UserSession in field order: uid, display, wayland_display, session_type,
    // runtime_dir, dbus_address.
    return UserSession{u, display, wayland, type, runtime, bus};
  };
  const std::string path = (dir_ / "session.conf").string();
  // The user may be given by name or by uid, and a uid is accepted without an account. A group or
  // others write bit is refused, and so is an owner other than root. An unknown name is refused. A
  // file with no user key reports "no user named" with nothing after it. An unknown key is refused
  // with its line number.
  const Case cases[] = {
      // By name, runtime folder and bus from the user's usual places; readable by all is fine.
      {"# kiosk\nuser = " + user_ + "\ndisplay = :99\nsession_type = x11\n", 0644, 0, "",
       session(uid_, ":99", "", "x11", "/run/user/" + uid, "unix:path=/run/user/" + uid + "/bus")},
      // By uid; the bus follows a runtime folder that is given.
      {"user = " + uid +
           "\nwayland_display = wayland-1\nsession_type = wayland\nruntime_dir = /r\n",
       0600, 0, "", session(uid_, "", "wayland-1", "wayland", "/r", "unix:path=/r/bus")},
      // A uid needs no account yet; every value as given.
      {"user=4321\ndisplay=:1\nruntime_dir=/x\ndbus_address=unix:abstract=b\n", 0400, 0, "",
       session(4321, ":1", "", "", "/x", "unix:abstract=b")},
      // Whoever can change the file could choose whom root becomes.
      {"user = " + user_ + "\n",
       0620,
       0,
       "refused " + path + ": writable by group or others (mode 0620)",
       {}},
      {"user = " + user_ + "\n",
       0602,
       0,
       "refused " + path + ": writable by group or others (mode 0602)",
       {}},
      {"user = " + user_ + "\n",
       0600,
       uid_,
       "refused " + path + ": owned by uid " + uid + ", not by root",
       {}},
      {"user = nosuchuser" + uid + "\n", 0600, 0, path + ": no user named nosuchuser" + uid, {}},
      {"display = :0\n", 0600, 0, path + ": no user named", {}},
      {"user = " + uid + "\ndispaly = :0\n",
       0600,
       0,
       path + ":2: malformed value for key \"dispaly\": not a key of a session file",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Removed first so that WriteFile creates the file afresh. It is then chowned to c.owner with
    // group root before each look-up.
    fs::remove(path);
    WriteFile(path, c.text, c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    Result<UserSession> got = NewFileSessionLocator(path)->ActiveSession();
    if (!c.error.empty()) {
      EXPECT_EQ(got ? "(a session)" : got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->uid, c.session.uid);
    EXPECT_EQ(got->display, c.session.display);
    EXPECT_EQ(got->wayland_display, c.session.wayland_display);
    EXPECT_EQ(got->session_type, c.session.session_type);
    EXPECT_EQ(got->runtime_dir, c.session.runtime_dir);
    EXPECT_EQ(got->dbus_address, c.session.dbus_address);
  }

  // A missing file fails on open, while a folder opens but fails the regular-file check.
  for (const fs::path& odd : {dir_ / "missing.conf", dir_ / "work"}) {
    Result<UserSession> got = NewFileSessionLocator(odd)->ActiveSession();
    ASSERT_FALSE(got.has_value()) << odd;
    EXPECT_EQ(got.error().message, odd == dir_ / "work"
                                       ? "refused " + odd.string() + ": not a regular file"
                                       : "open " + odd.string() + ": No such file or directory");
  }
}

// Needs no root: a failed look-up must stop before any user switch, so the error carries the
// session prefix.
TEST(StartProcessAsCurrentUser, WithoutASessionNothingStarts) {
  const fs::path missing = fs::path(::testing::TempDir()) / "no-such-session.conf";
  struct Case {
    std::unique_ptr<SessionLocator> sessions;
    std::string error;
  };
  Case cases[] = {
      {std::make_unique<FixedSessionLocator>(MakeError("nobody is logged on")),
       kNoSession + std::string("nobody is logged on")},
      {NewFileSessionLocator(missing),
       kNoSession + ("open " + missing.string()) + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(StartProcessAsCurrentUser(*c.sessions, "/bin/true", "true", "")), c.error);
  }
}

TEST(StartProcessAsCurrentUser, OnlyRootCanTakeOnTheUser) {
  // Run as an ordinary user: in a child that gave up root first when the test runs as root.
  auto attempt = [] {
    Status started =
        StartProcessAsCurrentUser(FixedSessionLocator(SessionOf(0)), "/bin/true", "true", "");
    return ErrorOf(started);
  };
  std::string error;
  // Under root, the child drops to uid and gid 65534 and passes the error text back over the pipe.
  // Exit code 2 means the drop failed and 3 means the write failed.
  if (geteuid() != 0) {
    error = attempt();
  } else {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ends[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      std::string text = attempt();
      _exit(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    close(ends[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(ends[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // Without root, taking on uid 0's session fails with EPERM, reported under the user-token
  // prefix.
  EXPECT_EQ(error, kNoUser + std::string("Operation not permitted"));
}

// What the logind locator makes of the state under `/run/systemd` that `files` describe (path
// below /run/systemd -> content; a path ending in '/' is a folder): the session it names or
// its error, as one line. sd-login reads fixed paths, so the look-up runs in a child with a
// mount namespace of its own and an empty tmpfs on /run.
std::string LocateWithLogindState(const std::map<std::string, std::string>& files) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t child = fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    close(ends[0]);
    auto report = [&](const std::string& text) {
      _exit(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    };
    // report exits the child, so each failure ends the look-up there.
    if (unshare(CLONE_NEWNS) != 0) report(std::string("unshare: ") + std::strerror(errno));
    // Making / recursively private keeps the tmpfs mount on /run from propagating to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      report(std::string("mount: ") + std::strerror(errno));
    }
    std::error_code ec;
    // With an empty files map only /run/systemd exists. The first case shows that without its
    // system/ folder the locator reports that there is no systemd.
    fs::create_directories("/run/systemd", ec);
    for (const auto& [path, content] : files) {
      const fs::path full = fs::path("/run/systemd") / path;
      // A key ending in '/' only makes that folder; any other key makes its parent folders and
      // then the file with its content.
      fs::create_directories(path.back() == '/' ? full : full.parent_path(), ec);
      if (path.back() != '/') std::ofstream(full) << content;
    }
    Result<UserSession> got = NewLogindSessionLocator()->ActiveSession();
    report(got ? "uid=" + std::to_string(got->uid) + " type=" + got->session_type +
                     " display=" + got->display + " wayland=" + got->wayland_display +
                     " runtime=" + got->runtime_dir + " bus=" + got->dbus_address
               : "error: " + got.error().message);
  }
  close(ends[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(ends[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  // A non-zero exit or a signal puts the status before whatever text came through, so the result
  // still fails the comparison.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child status " + std::to_string(status) + ": " + text;
  }
  return text;
}

TEST(LogindSessionLocator, NamesTheActiveUserSessionOrSaysWhyNot) {
  // Session and seat files as logind writes them (only the keys the look-up reads).
  auto session = [](const std::string& fields) { return "# This is private data.\n" + fields; };
  const std::string none =
      "error: no active user session: none is an active local graphical "
      "session of a user ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;
  };
  // Rules shown: a greeter alone yields no session. A user session on seat0 wins even when seat0's
  // ACTIVE names a greeter. A Wayland session drops DISPLAY and gets wayland-0. A session on seat0
  // is chosen over a remote tty session. Remote, seatless and inactive sessions are rejected, each
  // with its reason in parentheses. A session file without UID gives an I/O error.
  const Case cases[] = {
      {"no systemd",
       {},
       "error: no active user session: systemd-logind is not running (no systemd here)"},
      {"systemd without sessions or seats",
       {{"system/", ""}},
       "error: no active user session: logind lists no sessions"},
      {"only a greeter, active on seat0",
       {{"system/", ""},
        {"sessions/c1", session("UID=110\nACTIVE=1\nTYPE=x11\nCLASS=greeter\nSEAT=seat0\n")},
        {"seats/seat0", "ACTIVE=c1\nACTIVE_UID=110\n"}},
       none + "(c1 class \"greeter\")"},
      {"an active X11 user session beside an active greeter",
       {{"system/", ""},
        {"sessions/c1", session("UID=110\nACTIVE=1\nTYPE=x11\nCLASS=greeter\nSEAT=seat0\n")},
        {"sessions/2",
         session("UID=1000\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:1\n")},
        {"seats/seat0", "ACTIVE=c1\nACTIVE_UID=110\n"}},
       "uid=1000 type=x11 display=:1 wayland= runtime=/run/user/1000 "
       "bus=unix:path=/run/user/1000/bus"},
      {"a Wayland session, its X display left out",
       {{"system/", ""},
        {"sessions/5",
         session("UID=1002\nACTIVE=1\nTYPE=wayland\nCLASS=user\nSEAT=seat0\nDISPLAY=:0\n")}},
       "uid=1002 type=wayland display= wayland=wayland-0 runtime=/run/user/1002 "
       "bus=unix:path=/run/user/1002/bus"},
      {"an ssh login listed first: seat0's session",
       {{"system/", ""},
        {"sessions/1", session("UID=1003\nACTIVE=1\nTYPE=tty\nCLASS=user\nREMOTE=1\n"
                               "REMOTE_HOST=192.0.2.7\nSERVICE=sshd\n")},
        {"sessions/3",
         session("UID=1001\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:0\n")},
        {"seats/seat0", "ACTIVE=3\nACTIVE_UID=1001\n"}},
       "uid=1001 type=x11 display=:0 wayland= runtime=/run/user/1001 "
       "bus=unix:path=/run/user/1001/bus"},
      // One session each: the files do not fix the order in which sessions are listed.
      {"a remote session, even one holding a seat",
       {{"system/", ""},
        {"sessions/1",
         session("UID=1003\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\nREMOTE=1\n")}},
       none + "(1 remote)"},
      {"a graphical session without a seat",
       {{"system/", ""}, {"sessions/2", session("UID=1004\nACTIVE=1\nTYPE=x11\nCLASS=user\n")}},
       none + "(2 without a seat)"},
      {"seat0's session switched away",
       {{"system/", ""},
        {"sessions/3", session("UID=1001\nACTIVE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\n")},
        {"seats/seat0", "ACTIVE=3\nACTIVE_UID=1001\n"}},
       none + "(3 inactive)"},
      {"a session without its user",
       {{"system/", ""}, {"sessions/4", session("ACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\n")}},
       "error: logind session 4: get its user: Input/output error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocateWithLogindState(c.files), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tally::platform
