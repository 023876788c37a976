/*
 * Starts a program directly with posix_spawnp, sends its standard output and standard error into
 * two pipes, drains both until each reaches end of file, then reaps the child for its status. Fds
 * owns the four pipe ends, so every early return closes them, and the parent closes its write ends
 * after spawning so end of file can arrive.
 */
#include "platform/linux/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tally::platform {
namespace {

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// Closes the descriptors it holds on every way out.
struct Fds {
  int fd[4] = {-1, -1, -1, -1};
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text.push_back(' ');
    text += a;
  }
  return text;
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return MakeError("no program to run");
  Fds pipes;  // 0,1: stdout read/write; 2,3: stderr read/write
  // O_CLOEXEC keeps every pipe end out of the child except where dup2 places the write ends on 1
  // and 2.
  if (pipe2(&pipes.fd[0], O_CLOEXEC) != 0 || pipe2(&pipes.fd[2], O_CLOEXEC) != 0) {
    return PosixError("pipe", errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.fd[3], 2);
  // The log file and sockets of this process are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Each of these signals gets its default disposition in the child, whatever handler this process
  // has installed.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return PosixError(argv[0], rc);
  // While the parent still holds the write ends, the reads below would never see end of file.
  pipes.Close(1);
  pipes.Close(3);

  CommandOutput output;
  struct pollfd pfd[2] = {{pipes.fd[0], POLLIN, 0}, {pipes.fd[2], POLLIN, 0}};
  std::string* sink[2] = {&output.out, &output.err};
  int open_count = 2;
  // Polling both pipes keeps the child from blocking on a full pipe while the other one is being
  // read.
  while (open_count > 0) {
    if (poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(pfd[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pfd[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return PosixError("waitpid " + argv[0], errno);
  }
  // A child killed by signal 9 reports 137; one that called exit(3) reports 3.
  output.exit_status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return output;
}

}  // namespace tally::platform
