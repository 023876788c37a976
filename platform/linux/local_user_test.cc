/*
 * Tests the local-user helpers against the real kernel. TcpPeerUser must name the account holding
 * the client end of a loopback TCP connection, FileUserScope must switch only the calling thread's
 * file identity, and ExamineFolderChain must report a folder and each folder above it. Listener
 * supplies a bound loopback socket and the address texts of an accepted connection. ConnectAs
 * forks a child that becomes another uid before connecting, and keeps its socket open until a pipe
 * is closed. The tests change ownership, identities and uids, and expect the test process itself
 * to be root.
 */
#include "platform/local_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/linux/unique_fd.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// An ordinary account every Debian machine has.
constexpr uint32_t kNobody = 65534;

// A listening socket on a loopback address, and the texts of an accepted connection's ends.
class Listener {
 public:
  // Binding to port 0 lets the kernel pick a free port; getsockname then reads that port back into
  // port_, which Connect uses.
  explicit Listener(int family) : family_(family) {
    fd_ = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage addr = Loopback(0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), Size()), 0) << errno;
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  }

  // Takes the port in host order and stores it in network order, in an address of this listener's
  // family.
  sockaddr_storage Loopback(uint16_t port) const {
    sockaddr_storage addr{};
    if (family_ == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(addr);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in.sin_port = htons(port);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      in6.sin6_port = htons(port);
    }
    return addr;
  }
  // The length bind and connect are given: the size of the family's own address struct, not of
  // sockaddr_storage.
  socklen_t Size() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  // A client socket connected to this listener (made by the caller's process).
  int Connect() const {
    // The caller owns the returned descriptor; a failed connect gives -1.
    int c = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr = Loopback(port_);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), Size()) != 0) return -1;
    return c;
  }

  // Both ends as seen from the accepted socket: local is the listener's address and port, peer is
  // the client's, as the texts and host-order ports TcpPeerUser takes.
  struct Ends {
    UniqueFd accepted;
    std::string local_ip, peer_ip;
    uint16_t local_port = 0, peer_port = 0;
  };
  Ends Accept() const {
    Ends e;
    // Blocks until a client has connected, so the client must be started before this is called.
    e.accepted = UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    ::getsockname(e.accepted.get(), reinterpret_cast<sockaddr*>(&a), &len);
    Text(a, e.local_ip, e.local_port);
    len = sizeof(a);
    ::getpeername(e.accepted.get(), reinterpret_cast<sockaddr*>(&a), &len);
    Text(a, e.peer_ip, e.peer_port);
    return e;
  }

 private:
  // Writes the inet_ntop text and the host-order port of an address; any family other than AF_INET
  // is read as IPv6.
  static void Text(const sockaddr_storage& a, std::string& ip, uint16_t& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof(buf));
      port = ntohs(in.sin_port);
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof(buf));
      port = ntohs(in6.sin6_port);
    }
    ip = buf;
  }

  int family_;
  UniqueFd fd_;
  // Host-order port the kernel assigned at construction.
  uint16_t port_ = 0;
};

// A child process that connects as `uid` and holds its socket until the pipe closes.
pid_t ConnectAs(const Listener& listener, uint32_t uid, const int hold[2]) {
  pid_t pid = ::fork();
  // The child closes its copy of the pipe's write end, so the blocking read below returns only
  // when the parent closes its own; until then the client socket stays open for TcpPeerUser to
  // find.
  if (pid == 0) {
    ::close(hold[1]);
    const int hold_fd = hold[0];
    // The group is changed before the user, since after setuid a non-root process can no longer
    // set its gid; exit codes 2 and 3 tell the parent which step failed.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int c = listener.Connect();
    if (c < 0) ::_exit(3);
    char byte;
    (void)::read(hold_fd, &byte, 1);
    ::_exit(0);
  }
  // In the parent, the child's pid, or -1 when fork fails.
  return pid;
}

TEST(TcpPeerUserTest, NamesTheAccountThatHoldsTheClientEnd) {
  struct Case {
    const char* name;
    int family;
    uint32_t client_uid;  // 0: the test process itself connects
  };
  for (const Case& c : {Case{"root over IPv4", AF_INET, 0}, Case{"root over IPv6", AF_INET6, 0},
                        Case{"another user over IPv4", AF_INET, kNobody},
                        Case{"another user over IPv6", AF_INET6, kNobody}}) {
    SCOPED_TRACE(c.name);
    Listener listener(c.family);
    UniqueFd own_client;
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t child = -1;
    // A uid of 0 means the test process, which is root, connects itself, so no child is forked and
    // nothing reads the pipe.
    if (c.client_uid == 0) {
      own_client = UniqueFd(listener.Connect());
      ASSERT_TRUE(own_client.valid());
    } else {
      child = ConnectAs(listener, c.client_uid, hold);
    }
    Listener::Ends ends = listener.Accept();
    // The lookup runs while the client still holds its end; only after it are both pipe ends
    // closed, which lets the child's read return and the child exit.
    Result<LocalUser> user =
        TcpPeerUser(ends.local_ip, ends.local_port, ends.peer_ip, ends.peer_port);
    ::close(hold[1]);
    ::close(hold[0]);
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
      // Exit status 0 means setgid, setuid and connect all succeeded in the child.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(user.has_value()) << user.error().message;
    EXPECT_EQ(user->uid, c.client_uid);
    // Root's group is 0; the other account is expected with a gid equal to its uid, kNobody.
    EXPECT_EQ(user->gid, c.client_uid == 0 ? 0u : kNobody);
  }
}

TEST(TcpPeerUserTest, AMappedAddressCountsAsItsIPv4Address) {
  Listener listener(AF_INET);
  UniqueFd client(listener.Connect());
  Listener::Ends ends = listener.Accept();
  Result<LocalUser> user = TcpPeerUser("::ffff:" + ends.local_ip, ends.local_port,
                                       "[::ffff:" + ends.peer_ip + "]", ends.peer_port);
  ASSERT_TRUE(user.has_value()) << user.error().message;
  EXPECT_EQ(user->uid, 0u);
}

TEST(TcpPeerUserTest, NoUserWithoutAProcessHoldingTheOtherEnd) {
  Listener listener(AF_INET);
  UniqueFd client(listener.Connect());
  Listener::Ends ends = listener.Accept();

  // No such connection at all.
  Result<LocalUser> none = TcpPeerUser(ends.local_ip, ends.local_port, ends.peer_ip,
                                       static_cast<uint16_t>(ends.peer_port ^ 0x5a5a));
  // XOR with a nonzero mask always yields a port other than the peer's, so no socket matches and
  // the error code must be ENOENT.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, ENOENT) << none.error().message;

  // Not an address.
  EXPECT_FALSE(TcpPeerUser("localhost", ends.local_port, ends.peer_ip, ends.peer_port));

  // A client that has closed its end leaves a socket the kernel reports as root's: it must not
  // count as root.
  client.Close();
  Result<LocalUser> closed =
      TcpPeerUser(ends.local_ip, ends.local_port, ends.peer_ip, ends.peer_port);
  EXPECT_FALSE(closed.has_value()) << "uid " << closed->uid;
}

// Makes a folder with a random-number name under the system temp folder, mode 0755 so other
// accounts can enter it but not write there; create_directories does not fail when the folder
// already exists.
fs::path FreshDir() {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("tally-user-" + std::to_string(rd()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  return dir;
}

TEST(FileUserScopeTest, FileWorkRunsAsTheUserUntilTheScopeEnds) {
  const fs::path dir = FreshDir();
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  // 0777 lets the nobody account create files here while inside the scope.
  fs::permissions(shared, fs::perms(0777));
  std::ofstream(dir / "root-only") << "secret";
  // A root-owned file with mode 0600: only root's override of permissions lets another account
  // read it.
  fs::permissions(dir / "root-only", fs::perms(0600));
  // A thread started before the scope (a thread inherits its creator's identity).
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: the scope is entered; 2: the other thread has tried
  bool other_reads = false;
  // The thread waits for step 1, so its open runs while the main thread is inside the scope; it
  // must still succeed because the scope changes only the identity of the thread that entered it.
  std::thread other([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    UniqueFd fd(::open((dir / "root-only").c_str(), O_RDONLY | O_CLOEXEC));
    other_reads = fd.valid();
    step = 2;
    cv.notify_all();
  });
  {
    FileUserScope as_nobody;
    ASSERT_TRUE(as_nobody.Enter(LocalUser{kNobody, kNobody}));
    // setfsuid with -1 changes nothing and returns the current file-system uid, so this reads back
    // the identity the scope set.
    EXPECT_EQ(static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))), kNobody);

    // Root's override of permissions is gone.
    errno = 0;
    EXPECT_LT(::open((dir / "root-only").c_str(), O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EACCES);
    // The folder check must use the scope's identity: dir is root's with mode 0755, shared is
    // 0777.
    EXPECT_FALSE(CheckCanWriteFolder(dir.string()));
    EXPECT_TRUE(CheckCanWriteFolder(shared.string()));
    // What it makes is the user's.
    std::ofstream(shared / "made") << "x";
    struct stat st {};
    ASSERT_EQ(::stat((shared / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);

    // Another thread keeps root's identity meanwhile.
    {
      // Setting step 1 releases the other thread, and waiting for step 2 keeps the scope open
      // until that thread's open has been tried.
      std::unique_lock lock(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
    }
    other.join();
    EXPECT_TRUE(other_reads);

    FileUserScope nested;
    EXPECT_TRUE(nested.Enter(LocalUser{0, 0})) << "root's scope changes nothing";
    EXPECT_FALSE(as_nobody.Enter(LocalUser{kNobody, kNobody})) << "a scope is entered once";
  }
  // Once the scope has ended, both file-system ids read back as root's and the root-only file
  // opens again.
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
  UniqueFd fd(::open((dir / "root-only").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  fs::remove_all(dir);
}

// A folder, a link to it and a file inside it must each give the canonical inbox folder first,
// then mine with its own facts, and end at /.
TEST(ExamineFolderChainTest, GivesTheFolderThenEveryFolderAbove) {
  const fs::path dir = FreshDir();
  const fs::path mine = dir / "mine";
  fs::create_directories(mine / "inbox");
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  // 01775 sets the sticky bit and group write but not write for others, matching the facts checked
  // for chain[1].
  fs::permissions(mine, fs::perms(01775));
  std::ofstream(mine / "inbox" / "a.zip") << "x";
  fs::create_directory_symlink(mine / "inbox", dir / "link");

  for (const fs::path& asked : {mine / "inbox", dir / "link", mine / "inbox" / "a.zip"}) {
    SCOPED_TRACE(asked.string());
    Result<std::vector<FolderFacts>> chain = ExamineFolderChain(asked.string());
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    // At least inbox, mine, the random folder and /.
    ASSERT_GE(chain->size(), 4u);
    EXPECT_EQ((*chain)[0].path, fs::canonical(mine / "inbox").string());
    EXPECT_EQ((*chain)[1].path, fs::canonical(mine).string());
    EXPECT_EQ((*chain)[1].uid, kNobody);
    EXPECT_TRUE((*chain)[1].group_writable);
    EXPECT_FALSE((*chain)[1].others_writable);
    EXPECT_TRUE((*chain)[1].sticky);
    EXPECT_EQ(chain->back().path, "/");
  }
  // A path that does not exist yields an error.
  EXPECT_FALSE(ExamineFolderChain((dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tally::platform
