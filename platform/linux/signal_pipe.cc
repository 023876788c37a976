#include "platform/linux/signal_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tally::platform {
namespace {

// One more than the descriptor each signal number is written to; 0 (the initial value) when
// none. Read by the signal handler, so only lock-free atomics.
std::atomic<int> g_pipe_for_signal[NSIG];

void OnSignal(int signo) {
  int saved = errno;
  int fd = g_pipe_for_signal[signo].load() - 1;
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    // A full pipe drops the signal: the waiter has plenty queued already.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

}  // namespace

Result<std::unique_ptr<SignalPipe>> SignalPipe::Catch(std::initializer_list<int> signals) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return PosixError("pipe", errno);
  // Only the writing end is non-blocking: a handler must never wait.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<SignalPipe> p(new SignalPipe(fds[0], fds[1], signals));
  for (int signo : signals) {
    g_pipe_for_signal[signo].store(fds[1] + 1);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(signo, &sa, nullptr) != 0) {
      return PosixError("sigaction " + std::to_string(signo), errno);
    }
    // A signal blocked in this thread would never reach the handler while we wait here.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
  return p;
}

SignalPipe::~SignalPipe() {
  for (int signo : signals_) {
    int expected = write_fd_ + 1;
    g_pipe_for_signal[signo].compare_exchange_strong(expected, 0);
  }
  close(read_fd_);
  close(write_fd_);
}

void SignalPipe::Wake() {
  unsigned char b = 0;
  // A full pipe has enough queued to end a wait.
  [[maybe_unused]] ssize_t n = write(write_fd_, &b, 1);
}

std::optional<int> SignalPipe::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    struct pollfd pfd {
      read_fd_, POLLIN, 0
    };
    int n = poll(&pfd, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;  // one of our own signals interrupted the poll
      return std::nullopt;
    }
    if (n == 0) {
      if (!deadline || std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
      continue;
    }
    unsigned char b = 0;
    ssize_t got = read(read_fd_, &b, 1);
    if (got == 1) return static_cast<int>(b);
    if (got < 0 && errno != EINTR && errno != EAGAIN) return std::nullopt;
  }
}

}  // namespace tally::platform
