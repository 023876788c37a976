#include "platform/console_signals.h"

#include <signal.h>

#include <atomic>

#include "platform/linux/signal_pipe.h"

namespace tally::platform {
namespace {

class LinuxConsoleSignals : public ConsoleSignals {
 public:
  Status Catch() override {
    auto p = SignalPipe::Catch({SIGINT, SIGTERM, SIGHUP});
    if (!p) return p.error();
    pipe_ = std::move(p.value());
    armed_.store(pipe_.get());
    return Ok();
  }

  void Wake() override {
    if (SignalPipe* pipe = armed_.load()) pipe->Wake();
  }

  void Wait() override {
    // Without a deadline the wait only comes back empty when the pipe broke: then there is
    // nothing left to wait for.
    if (pipe_ != nullptr) pipe_->Wait(std::nullopt);
  }

 private:
  std::unique_ptr<SignalPipe> pipe_;
  std::atomic<SignalPipe*> armed_{nullptr};  // pipe_ once caught, for Wake on other threads
};

}  // namespace

std::unique_ptr<ConsoleSignals> NewConsoleSignals() {
  return std::make_unique<LinuxConsoleSignals>();
}

}  // namespace tally::platform
