// Local accounts: who holds the other end of a loopback connection, who owns a folder and the
// folders above it, and doing file work in a user's folder as that user.
//
// The service runs as root. Whatever it opens, lists or moves in a folder that belongs to a
// user is done with that user's file-system identity (FileUserScope), so that root's override of
// file permissions never reaches files the user could not reach. The identity is the calling
// thread's alone; other threads keep root's.
//
// Windows: the connection's user is the token of the process holding its client end (an
// administrator or the system account is uid 0; another user is the last part of its SID),
// folder chains cannot be examined, and a FileUserScope can only be entered for the
// administrator (it then changes nothing). Only the administrator can therefore register
// folders there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tally::platform {

// A local account as the file system sees it: its user and primary group.
struct LocalUser {
  uint32_t uid = 0;
  uint32_t gid = 0;

  // The administrator (root): its file work needs no change of identity.
  bool IsAdministrator() const { return uid == 0; }
  bool operator==(const LocalUser&) const = default;
};

// The account with user id `uid` and its primary group; an error when there is none.
Result<LocalUser> AccountOf(uint32_t uid);

// The account whose process holds the client end of the TCP connection between this machine's
// `local_ip`:`local_port` (the service's side) and `peer_ip`:`peer_port`. Addresses are
// numeric IPv4 or IPv6 texts (an IPv4-mapped IPv6 address counts as its IPv4 address). An error
// when no such socket is held by a process of this machine (a peer elsewhere, a client that has
// already closed its end) or its owner has no account.
Result<LocalUser> TcpPeerUser(std::string_view local_ip, uint16_t local_port,
                              std::string_view peer_ip, uint16_t peer_port);

// One folder of a path as examined: its owner and the bits that say who may change it.
struct FolderFacts {
  std::string path;
  uint32_t uid = 0;
  bool group_writable = false;
  bool others_writable = false;
  bool sticky = false;
};

// The folder `folder` leads to (links resolved, by the calling thread's file-system identity),
// then each folder above it up to the root, in that order. An error when the path cannot be
// resolved or a folder on it examined, or when it is no folder.
Result<std::vector<FolderFacts>> ExamineFolderChain(const std::string& folder);

// The owner of the folder or file `path` (links followed) as an account: its primary group
// when it has an account, else the group of `path`.
Result<LocalUser> OwnerOf(const std::string& path);

// Whether the calling thread's file-system identity may create entries in the folder `dir`.
Status CheckCanWriteFolder(const std::string& dir);

// While it lives, the calling thread does its file work as `user` (its user, primary group and
// supplementary groups); on every way out the thread's identity is restored. Entering for the
// administrator changes nothing. Not to be nested, moved or handed to another thread.
class FileUserScope {
 public:
  FileUserScope() = default;
  ~FileUserScope();
  FileUserScope(const FileUserScope&) = delete;
  FileUserScope& operator=(const FileUserScope&) = delete;

  // An error when the identity cannot be taken (the thread then keeps its own).
  Status Enter(const LocalUser& user);

 private:
  void Leave();
  bool entered_ = false;
  uint32_t saved_uid_ = 0;
  uint32_t saved_gid_ = 0;
  std::vector<uint32_t> saved_groups_;
};

}  // namespace tally::platform
