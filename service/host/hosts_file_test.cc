#include "service/host/hosts_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "common/log.h"

namespace tally::host {
namespace {

namespace fs = std::filesystem;

constexpr char kHost[] = "launch.example.test";
constexpr char kEntry[] = "127.0.0.1    launch.example.test";
constexpr fs::perms kMode644 = static_cast<fs::perms>(0644);

class HostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("hosts_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& path, const std::string& content, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static fs::perms Mode(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
  }

  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  // The last log line without its date and source prefix.
  std::string LastLogMessage() {
    std::ifstream in(dir_ / "rpa.log");
    std::string last;
    for (std::string line; std::getline(in, line);) last = line.substr(line.find(": ") + 2);
    return last;
  }

  fs::path dir_;
};

TEST_F(HostsFileTest, RewriteAtStart) {
  const std::string long_name(65535, 'a');  // the longest line that is still read
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no file at the path
    std::string expected;               // the content after; unused when `fails`
    bool fails = false;                 // an error, and the path left as it was
    int starts = 1;
    fs::perms mode = kMode644;  // of the file before, and expected after
    bool directory = false;     // a directory at the path instead of a file
    std::string host = kHost;
  };
  const std::vector<Case> cases = {
      {"line feeds replace CRLF, also after an unterminated last line",
       "127.0.0.1 localhost\r\n10.0.0.1 other.test\r\nlast\r",
       "127.0.0.1 localhost\n10.0.0.1 other.test\nlast\n\n" + std::string(kEntry)},
      {"the host on another address in any case is commented out",
       "10.1.2.3 LAUNCH.Example.TEST\n1.2.3.4  a.test launch.example.test  \n",
       "# 10.1.2.3 LAUNCH.Example.TEST\n# 1.2.3.4  a.test launch.example.test  \n\n" +
           std::string(kEntry)},
      {"the host after another name on 127.0.0.1 is commented out",
       "127.0.0.1 localhost launch.example.test\n",
       "# 127.0.0.1 localhost launch.example.test\n\n" + std::string(kEntry)},
      {"an earlier entry is dropped whole, with other names on it",
       "# top\n127.0.0.1   Launch.Example.Test other.test\n127.0.0.1 launch.example.test\n"
       "10.0.0.2 other.test\n",
       "# top\n10.0.0.2 other.test\n\n" + std::string(kEntry)},
      {"lines that are not plain mappings stay, even naming the host",
       "10.1.2.3\tlaunch.example.test\n10.1.2.3 launch.example.test # old\n"
       "::1 launch.example.test\n 10.1.2.3 launch.example.test\n",
       "10.1.2.3\tlaunch.example.test\n10.1.2.3 launch.example.test # old\n"
       "::1 launch.example.test\n 10.1.2.3 launch.example.test\n\n" +
           std::string(kEntry)},
      {"comments and other hosts stay byte for byte",
       "#10.1.2.3 launch.example.test\n# caf\xc3\xa9 \t x\n10.0.0.1  a.test   b.test\n"
       "10.0.0.3 x.launch.example.test\n127.0.0.10 other.test\n   \n192.168.1.1 c",
       "#10.1.2.3 launch.example.test\n# caf\xc3\xa9 \t x\n10.0.0.1  a.test   b.test\n"
       "10.0.0.3 x.launch.example.test\n127.0.0.10 other.test\n   \n192.168.1.1 c\n\n" +
           std::string(kEntry)},
      {"a missing file is created", std::nullopt, "\n" + std::string(kEntry)},
      {"a missing file started twice", std::nullopt, "\n" + std::string(kEntry), false, 2},
      {"restarts leave the file as the first start wrote it",
       "127.0.0.1 localhost\n10.1.2.3 launch.example.test",
       "127.0.0.1 localhost\n# 10.1.2.3 launch.example.test\n\n" + std::string(kEntry), false, 3},
      {"a line ending in several carriage returns loses them all at the first start", "a\r\r\n\r\r",
       "a\n\n" + std::string(kEntry), false, 2},
      {"the mode is kept", "10.0.0.1 a.test\n", "10.0.0.1 a.test\n\n" + std::string(kEntry), false,
       1, static_cast<fs::perms>(0640)},
      {"a line just short of the limit is read", long_name + "\n",
       long_name + "\n\n" + std::string(kEntry)},
      {"a line at the limit leaves the file untouched", "10.0.0.1 a.test\n" + long_name + "a", "",
       true},
      {"a file that cannot be read is left untouched", std::nullopt, "", true, 1, kMode644, true},
      {"a host name that the next start would not recognise", "10.0.0.1 a.test\n", "", true, 1,
       kMode644, false, "launch example"},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_string(i);
    fs::create_directories(folder);
    const fs::path path = folder / "hosts";
    if (c.before) Write(path, *c.before, c.mode);
    if (c.directory) fs::create_directory(path);

    Status result = Ok();
    for (int n = 0; n < c.starts; ++n) result = SetHosts(path.string(), c.host);

    if (c.fails) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(LastLogMessage(), result.error().message);
      if (c.directory) {
        EXPECT_TRUE(fs::is_directory(path));
      }
      if (c.before) {
        EXPECT_EQ(Read(path), *c.before);
      }
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(Read(path), c.expected);
      EXPECT_EQ(Mode(path), c.mode);
    }
    // No temporary file is left beside it.
    EXPECT_EQ(Names(folder), std::vector<std::string>{"hosts"});
  }
}

TEST_F(HostsFileTest, AFileThatCannotBeOpenedIsLeftUntouched) {
  // A file its reader may not open, in a folder where it could be replaced. Root opens any
  // file, so as root the start runs in a child as the unprivileged user "nobody", who owns
  // file and folder.
  constexpr uid_t kNobody = 65534;
  const fs::path folder = dir_ / "etc";
  const fs::path path = folder / "hosts";
  fs::create_directories(folder);
  Write(path, "10.1.2.3 launch.example.test\n", fs::perms::none);
  fs::permissions(folder, fs::perms::all);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (as_root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    ::_exit(SetHosts(path.string(), kHost) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become nobody";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(LastLogMessage(), "open " + path.string() + ": Permission denied");
  EXPECT_EQ(Mode(path), fs::perms::none);
  fs::permissions(path, fs::perms::owner_read);
  EXPECT_EQ(Read(path), "10.1.2.3 launch.example.test\n");
  EXPECT_EQ(Names(folder), std::vector<std::string>{"hosts"});
}

TEST_F(HostsFileTest, TheNewFileTakesThePlaceOfTheOldWithItsModeAndOwner) {
  // Another owner than the writer's, where the writer may give files away (root); else the
  // writer's own.
  const bool as_root = ::geteuid() == 0;
  const uid_t owner = as_root ? 65534 : ::geteuid();
  const gid_t group = as_root ? 65534 : ::getegid();
  const fs::path path = dir_ / "hosts";
  Write(path, "10.0.0.1 a.test\n", static_cast<fs::perms>(0604));
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(SetHosts(path.string(), kHost).has_value()) << LastLogMessage();

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not renamed";
  EXPECT_EQ(after.st_uid, owner);
  EXPECT_EQ(after.st_gid, group);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(Read(path), "10.0.0.1 a.test\n\n" + std::string(kEntry));
  EXPECT_THAT(Names(dir_), ::testing::UnorderedElementsAre("hosts", "rpa.log"));
}

TEST_F(HostsFileTest, AWriteThatFailsMidwayLeavesTheOldFile) {
  // The file size limit stops the new file's write after its first bytes, as a full disk
  // would. The log is over the limit too, so the child hands its error over in a file.
  const fs::path path = dir_ / "hosts";
  const std::string before = "127.0.0.1 localhost\n10.1.2.3 launch.example.test\n";
  Write(path, before, kMode644);
  const fs::path error_file = dir_ / "error";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const rlimit open = limit;
    limit.rlim_cur = 8;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Status result = SetHosts(path.string(), kHost);
    if (::setrlimit(RLIMIT_FSIZE, &open) != 0) ::_exit(2);
    if (result) ::_exit(0);
    std::ofstream(error_file) << result.error().message;
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(Read(error_file),
              ::testing::MatchesRegex("write .*/\\.hosts\\.[^/]*: File too large"));
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(Mode(path), kMode644);
  // The half-written file is gone.
  fs::remove(error_file);
  EXPECT_THAT(Names(dir_), ::testing::UnorderedElementsAre("hosts", "rpa.log"));
}

TEST(HostsItemLineTest, AcceptsWhatTheLinePatternsMatch) {
  // The patterns the hand-written matcher stands for; std::regex checks the expectations on
  // these short lines.
  const std::regex comment("^#.*");
  const std::regex blank("^[    ]*$");
  const std::regex mapping(
      "^(?:[0-9]{1,3}\\.){3}[0-9]{1,3}(?:[  ]{1,})(?:[ 0-9a-zA-Z._-]{1,}){1,}$");
  struct Case {
    std::string line;
    bool item;
  };
  const Case cases[] = {
      {"", false},
      {"   ", true},
      {"#", false},
      {"# 1.2.3.4 h", false},
      {"1.2.3.4 h", true},
      {"1.2.3.4  a_b-c.D  9  ", true},
      {"999.0.00.123 h", true},
      {"1.2.3.4  ", true},
      {"1.2.3.4 ", false},
      {"1.2.3.4h", false},
      {"1.2.3.4\th", false},
      {"1.2.3.4 h\t", false},
      {"1.2.3.4 h #c", false},
      {"1.2.3.4 h\r", false},
      {"1.2.3.4 caf\xc3\xa9", false},
      {" 1.2.3.4 h", false},
      {"1.2.3 h", false},
      {"1..2.3.4 h", false},
      {"1.2.3.4.5 h", false},
      {"1234.2.3.4 h", false},
      {"1.2.3.1234 h", false},
      {"::1 h", false},
      {"h 1.2.3.4", false},
  };
  for (const Case& c : cases) {
    bool by_patterns = !c.line.empty() && !std::regex_search(c.line, comment) &&
                       (std::regex_search(c.line, blank) || std::regex_search(c.line, mapping));
    EXPECT_EQ(by_patterns, c.item) << '"' << c.line << '"';
    EXPECT_EQ(IsRewritableHostsLine(c.line), c.item) << '"' << c.line << '"';
  }
}

// Enters a mount namespace of its own whose mounts do not reach the rest of the system; as an
// unprivileged user through a user namespace of its own. The calling process must have no
// other threads.
bool EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
      int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
        !put("/proc/self/gid_map", gid_map)) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Rewrites `target` in a child process, in a private mount namespace that `mount` has set up.
// Gives the child's exit status: 0 rewritten, 1 refused, 2 the namespace or a mount could not
// be made (-1: the child could not be run or waited for).
int SetHostsInPrivateMounts(const std::string& target, const std::function<bool()>& mount) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!EnterPrivateMountNamespace() || !mount()) ::_exit(2);
    ::_exit(SetHosts(target, kHost) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(HostsFileTest, AFileMountedOverTheHostsFileIsWrittenInPlace) {
  // As in a container: a file of elsewhere is bound onto the hosts path, which no rename can
  // replace.
  const fs::path etc = dir_ / "etc";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(etc);
  fs::create_directories(outside);
  Write(etc / "hosts", "under the mount\n", kMode644);
  Write(outside / "hosts", "127.0.0.1 localhost\n", static_cast<fs::perms>(0640));
  const std::string target = (etc / "hosts").string();
  const std::string source = (outside / "hosts").string();

  const int status = SetHostsInPrivateMounts(target, [&] {
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  });
  ASSERT_NE(status, 2) << "no mount namespace can be made here";
  ASSERT_EQ(status, 0) << LastLogMessage();

  // The bound file has the new content and its mode; the file under the mount point and the
  // folder are as they were.
  EXPECT_EQ(Read(outside / "hosts"), "127.0.0.1 localhost\n\n" + std::string(kEntry));
  EXPECT_EQ(Mode(outside / "hosts"), static_cast<fs::perms>(0640));
  EXPECT_EQ(Read(etc / "hosts"), "under the mount\n");
  EXPECT_EQ(Names(etc), std::vector<std::string>{"hosts"});
  // The log says the file was written in place, naming it.
  EXPECT_NE(LastLogMessage().find(target), std::string::npos) << LastLogMessage();
}

TEST_F(HostsFileTest, InAReadOnlyFolderOnlyAFileMountedWritableIsWritten) {
  // A read-only /etc: with a writable hosts file bound over its own (a container with a
  // read-only root) the file is written in place; a plain file there is left as it was.
  struct Case {
    std::string name;
    bool file_bound_writable;
  };
  const Case cases[] = {{"file bound writable", true}, {"plain file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path etc = dir_ / ("etc_" + std::to_string(c.file_bound_writable));
    fs::create_directories(etc);
    Write(etc / "hosts", "127.0.0.1 localhost\n", kMode644);
    const std::string folder = etc.string();
    const std::string target = (etc / "hosts").string();

    const int status = SetHostsInPrivateMounts(target, [&] {
      return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             (!c.file_bound_writable ||
              ::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) &&
             ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                     nullptr) == 0;
    });
    ASSERT_NE(status, 2) << "no mount namespace can be made here";
    if (c.file_bound_writable) {
      ASSERT_EQ(status, 0) << LastLogMessage();
      EXPECT_EQ(Read(etc / "hosts"), "127.0.0.1 localhost\n\n" + std::string(kEntry));
      EXPECT_NE(LastLogMessage().find(target), std::string::npos) << LastLogMessage();
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(Read(etc / "hosts"), "127.0.0.1 localhost\n");
      // The failure names the folder and the system's error.
      const std::string last = LastLogMessage();
      EXPECT_NE(last.find(folder), std::string::npos) << last;
      EXPECT_NE(last.find("Read-only file system"), std::string::npos) << last;
    }
    EXPECT_EQ(Names(etc), std::vector<std::string>{"hosts"});
  }
}

}  // namespace
}  // namespace tally::host
