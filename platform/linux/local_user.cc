#include "platform/local_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/passwd_entry.h"

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// One address of a TCP connection in the form the socket tables keep it.
struct DiagAddress {
  int family = AF_INET;
  std::array<uint32_t, 4> words{};  // network order; IPv4 in the first word
};

Result<DiagAddress> ParseAddress(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  DiagAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.family = AF_INET;
    a.words[0] = v4.s_addr;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return MakeError("not an IP address: " + s);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A dual-stack listener sees an IPv4 client as mapped; the client's socket is IPv4.
    a.family = AF_INET;
    std::memcpy(&a.words[0], &v6.s6_addr[12], 4);
    return a;
  }
  a.family = AF_INET6;
  std::memcpy(a.words.data(), &v6, 16);
  return a;
}

struct DiagAnswer {
  bool found = false;
  inet_diag_msg msg{};
};

int OnDiagMessage(const nlmsghdr* nlh, void* data) {
  auto* answer = static_cast<DiagAnswer*>(data);
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return MNL_CB_ERROR;
  std::memcpy(&answer->msg, mnl_nlmsg_get_payload(nlh), sizeof(inet_diag_msg));
  answer->found = true;
  return MNL_CB_OK;
}

// The states in which a client socket is still the one its process opened. A socket in
// TIME_WAIT, or an orphan whose process has closed it, is reported with root as its owner:
// neither may stand for a user.
bool HeldByProcess(const inet_diag_msg& msg) {
  switch (msg.idiag_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return msg.idiag_inode != 0;
    default:
      return false;
  }
}

struct MnlSocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Supplementary groups of the account `user`, its primary group first.
std::vector<gid_t> GroupsOf(const LocalUser& user) {
  std::vector<gid_t> groups{user.gid};
  Result<PasswdEntry> account = FindUserById(user.uid);
  if (!account) return groups;
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    groups.assign(static_cast<size_t>(n), 0);
    int got = n;
    if (getgrouplist(account->name.c_str(), user.gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<size_t>(got));
      return groups;
    }
    n = got > n ? got : n * 2;
  }
  return {user.gid};
}

// The thread's own supplementary groups. The C library's setgroups changes every thread of the
// process; the system call changes only the caller's.
int SetThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

uint32_t CurrentFsUid() { return static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))); }
uint32_t CurrentFsGid() { return static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1))); }

[[noreturn]] void IdentityLost(const char* what) {
  // A thread left with a user's identity would do the service's own work as that user.
  std::fprintf(stderr, "FATAL: cannot restore the thread's file-system identity (%s): %s\n", what,
               std::strerror(errno));
  std::abort();
}

}  // namespace

Result<LocalUser> AccountOf(uint32_t uid) {
  Result<PasswdEntry> account = FindUserById(uid);
  if (!account) return account.error();
  return LocalUser{account->uid, account->gid};
}

Result<LocalUser> TcpPeerUser(std::string_view local_ip, uint16_t local_port,
                              std::string_view peer_ip, uint16_t peer_port) {
  Result<DiagAddress> local = ParseAddress(local_ip);
  if (!local) return local.error();
  Result<DiagAddress> peer = ParseAddress(peer_ip);
  if (!peer) return peer.error();
  if (local->family != peer->family) return MakeError("the addresses are of two families");

  std::unique_ptr<mnl_socket, MnlSocketCloser> nl(mnl_socket_open(NETLINK_SOCK_DIAG));
  if (!nl) return PosixError("open the socket table", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return PosixError("bind to the socket table", errno);
  }
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, not a dump
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  auto* req =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = static_cast<uint8_t>(peer->family);
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_states = ~0u;
  // The client's socket: its own side is the peer's address, its other side ours.
  req->id.idiag_sport = htons(peer_port);
  req->id.idiag_dport = htons(local_port);
  std::memcpy(req->id.idiag_src, peer->words.data(), sizeof(req->id.idiag_src));
  std::memcpy(req->id.idiag_dst, local->words.data(), sizeof(req->id.idiag_dst));
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const inet_diag_sockid asked = req->id;  // the buffer is reused for the answer
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return PosixError("ask the socket table", errno);
  }
  const unsigned portid = mnl_socket_get_portid(nl.get());
  DiagAnswer answer;
  int rc = MNL_CB_OK;
  while (rc > MNL_CB_STOP) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return PosixError("read the socket table", errno);
    rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, OnDiagMessage, &answer);
    if (rc == MNL_CB_ERROR) {
      if (errno == ENOENT) break;
      return PosixError("read the socket table", errno);
    }
    if (answer.found) break;
  }
  if (!answer.found) {
    return MakeError("no process of this machine holds the connection's other end", ENOENT);
  }
  const inet_diag_msg& msg = answer.msg;
  // An IPv4 answer fills only the first word of each address.
  const size_t address_bytes = peer->family == AF_INET ? 4 : 16;
  if (msg.id.idiag_sport != asked.idiag_sport || msg.id.idiag_dport != asked.idiag_dport ||
      std::memcmp(msg.id.idiag_src, asked.idiag_src, address_bytes) != 0 ||
      std::memcmp(msg.id.idiag_dst, asked.idiag_dst, address_bytes) != 0) {
    return MakeError("the socket table answered for another connection");
  }
  if (!HeldByProcess(msg)) {
    return MakeError("the connection's other end is no longer held by a process", ENOENT);
  }
  return AccountOf(msg.idiag_uid);
}

Result<std::vector<FolderFacts>> ExamineFolderChain(const std::string& folder) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return PosixError("resolve " + folder, errno);
  std::string path = real.get();
  std::vector<FolderFacts> chain;
  bool first = true;
  while (true) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PosixError("stat " + path, errno);
    if (first && !S_ISDIR(st.st_mode)) {
      // A file's path stands for its folder, as when a folder is watched.
      first = false;
      path = path.substr(0, path.find_last_of('/'));
      if (path.empty()) path = "/";
      continue;
    }
    first = false;
    if (!S_ISDIR(st.st_mode)) return MakeError("not a folder: " + path, ENOTDIR);
    chain.push_back(FolderFacts{.path = path,
                                .uid = st.st_uid,
                                .group_writable = (st.st_mode & S_IWGRP) != 0,
                                .others_writable = (st.st_mode & S_IWOTH) != 0,
                                .sticky = (st.st_mode & S_ISVTX) != 0});
    if (path == "/") break;
    path = path.substr(0, path.find_last_of('/'));
    if (path.empty()) path = "/";
  }
  return chain;
}

Result<LocalUser> OwnerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError("stat " + path, errno);
  if (Result<LocalUser> account = AccountOf(st.st_uid)) return account;
  return LocalUser{st.st_uid, st.st_gid};
}

Status CheckCanWriteFolder(const std::string& dir) {
  // AT_EACCESS: judged by the thread's file-system identity, not by the process's real user.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return PosixError("write in " + dir, errno);
  }
  return Ok();
}

FileUserScope::~FileUserScope() { Leave(); }

Status FileUserScope::Enter(const LocalUser& user) {
  if (entered_) return MakeError("the thread already works as another user");
  if (user.IsAdministrator()) return Ok();
  saved_uid_ = CurrentFsUid();
  saved_gid_ = CurrentFsGid();
  int n = ::getgroups(0, nullptr);
  if (n < 0) return PosixError("read the thread's groups", errno);
  std::vector<gid_t> saved(static_cast<size_t>(n));
  if (n > 0 && (n = ::getgroups(n, saved.data())) < 0) {
    return PosixError("read the thread's groups", errno);
  }
  saved.resize(static_cast<size_t>(n));
  saved_groups_.assign(saved.begin(), saved.end());

  if (SetThreadGroups(GroupsOf(user)) != 0) {
    return PosixError("take the groups of uid " + std::to_string(user.uid), errno);
  }
  entered_ = true;  // from here on, Leave undoes what was done
  ::setfsgid(user.gid);
  if (CurrentFsGid() != user.gid) {
    Leave();
    return MakeError("cannot take the group " + std::to_string(user.gid), EPERM);
  }
  ::setfsuid(user.uid);
  if (CurrentFsUid() != user.uid) {
    Leave();
    return MakeError("cannot take the user " + std::to_string(user.uid), EPERM);
  }
  return Ok();
}

void FileUserScope::Leave() {
  if (!entered_) return;
  entered_ = false;
  // The user first: with root's file-system user back, so is its right to change groups.
  ::setfsuid(saved_uid_);
  if (CurrentFsUid() != saved_uid_) IdentityLost("user");
  ::setfsgid(saved_gid_);
  if (CurrentFsGid() != saved_gid_) IdentityLost("group");
  std::vector<gid_t> groups(saved_groups_.begin(), saved_groups_.end());
  if (SetThreadGroups(groups) != 0) IdentityLost("groups");
}

}  // namespace tally::platform
