// Catches signals process-wide and queues them on a pipe, so that one task can wait for them
// (with a deadline) whatever thread the kernel delivers them to. Linux only.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"

namespace tally::platform {

class SignalPipe {
 public:
  // Installs a handler for each of `signals`; a signal caught by another pipe before is
  // caught by this one from now on.
  static Result<std::unique_ptr<SignalPipe>> Catch(std::initializer_list<int> signals);
  ~SignalPipe();

  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // The next caught signal's number, or nothing when `deadline` passes first (no deadline:
  // wait as long as it takes).
  std::optional<int> Wait(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Queues 0, which no signal has, so that Wait returns it. Any thread.
  void Wake();

 private:
  SignalPipe(int read_fd, int write_fd, std::vector<int> signals)
      : read_fd_(read_fd), write_fd_(write_fd), signals_(std::move(signals)) {}

  int read_fd_;
  int write_fd_;
  std::vector<int> signals_;
};

}  // namespace tally::platform
