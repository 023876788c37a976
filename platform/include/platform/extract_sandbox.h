// The process an archive is unpacked in: the service's own program started again with a word of
// its own, which drops every right before it reads a byte of the archive. The service (the
// parent) hands it two descriptors (the archive, opened for reading, and the archive's own
// extraction folder) and reads its report from a pipe; what the process created is checked by
// the parent before anything of it is used, as a process that parsed a hostile archive may
// have been taken over.
//
// On Linux the process gets: no supplementary groups, an unprivileged uid and gid, an empty
// capability bounding set, no_new_privs, resource limits, new user, mount, network and IPC
// namespaces, a Landlock rule set that lets it write below its folder only, and last a system
// call filter that kills it at any call that reading and writing files does not need. Where
// the kernel lacks a facility (namespaces, Landlock), the rest is kept and the caller is told.
//
// On Windows archives are still unpacked inside the service's own process: the Windows service
// is later work. ExtractSandboxSupported() says which.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tally::platform {

// Whether archives are unpacked in a sandboxed process on this system.
bool ExtractSandboxSupported();

// The unprivileged account the process runs as.
struct SandboxAccount {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string name;
};

// The account named `name` with its primary group. Root (uid or gid 0) is refused.
Result<SandboxAccount> FindSandboxAccount(const std::string& name);

// Makes `name` a system account (its own group, no home, no log-in shell) with the program
// `useradd` unless it exists. Nothing to do on Windows.
Status EnsureSandboxAccount(const std::string& name, const std::string& useradd);

// ---- The sandboxed process's side -----------------------------------------------------------

struct SandboxRules {
  SandboxAccount account;
  intptr_t writable_folder = -1;  // the one folder it may write below (a descriptor)
  int64_t address_space_bytes = 0;  // 0: no limit
  int64_t file_bytes = 0;           // the largest file it may write
  int64_t cpu_seconds = 0;
  int64_t open_files = 0;
};

// Confines the calling process, which must be single-threaded and may still be root. The
// identity, the capabilities, no_new_privs, the limits and the system call filter are never
// left out: when one fails, an error and the caller must end. The facilities the system lacks
// (namespaces, Landlock, and an empty bounding set where neither CAP_SETPCAP nor a user
// namespace is at hand) are given back, each as "what: why"; the rest confines the process.
// `before_filters` (may be empty) runs once the identity and the limits are in force, before
// Landlock and the system call filter.
Result<std::vector<std::string>> EnterExtractSandbox(const SandboxRules& rules,
                                                     const std::function<void()>& before_filters);

// Writes one frame of the report: its length (4 bytes, little-endian), then `payload`.
Status WriteReportFrame(intptr_t pipe, std::string_view payload);

// ---- The service's side ---------------------------------------------------------------------

// The archive's folder as the sandboxed process receives it: opened (never through a link) and
// given to the account, so that it can write there; the folders above stay the service's.
class SandboxFolder {
 public:
  static Result<SandboxFolder> Open(const std::string& path, const SandboxAccount& account);
  SandboxFolder(SandboxFolder&& other) noexcept;
  SandboxFolder& operator=(SandboxFolder&& other) noexcept;
  SandboxFolder(const SandboxFolder&) = delete;
  SandboxFolder& operator=(const SandboxFolder&) = delete;
  ~SandboxFolder();

  intptr_t handle() const { return handle_; }

  // Checks a file the process reported, named relative to this folder: every step is taken
  // below the folder without following a link, and the file must be a regular file with a
  // single link. Gives its size; an error says what was wrong.
  Result<int64_t> CheckFile(const std::string& relative) const;

 private:
  explicit SandboxFolder(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// How a sandboxed process ended.
struct SandboxEnding {
  bool clean = false;      // exited with status 0
  bool timed_out = false;  // killed at the deadline
  std::string why;  // unless clean: "was killed by SIGSEGV (...)", "ran past its deadline", ...
};

class SandboxedProcess {
 public:
  struct Launch {
    std::string program;            // started by its path, with no environment
    std::vector<std::string> args;  // after the program's name
    intptr_t archive = -1;          // the descriptors the process gets as 3 and 4
    intptr_t folder = -1;
    std::string request;  // written to its standard input, which is then closed
  };
  using Deadline = std::chrono::steady_clock::time_point;

  // Starts the process in a process group of its own; nothing else of the service reaches it.
  static Result<std::unique_ptr<SandboxedProcess>> Start(const Launch& launch);

  // Kills the process group unless the process has been waited for.
  virtual ~SandboxedProcess() = default;

  // The next frame of the report; nullopt when the process closed its end. An error when the
  // deadline passes first, or a frame is longer than `max_bytes` or cut short.
  virtual Result<std::optional<std::string>> NextFrame(Deadline deadline, size_t max_bytes) = 0;

  // Waits for the end until `deadline`; a process still running then is killed with its whole
  // group. After `kill_now`, the process is killed at once.
  virtual SandboxEnding Wait(Deadline deadline, bool kill_now) = 0;
};

}  // namespace tally::platform
