/*
 * Keeps the first failure reported from any thread behind one mutex and wakes the entry's wait. It
 * also writes that failure's line to wherever the service's output goes at that moment.
 */
#include "common/fatal_latch.h"

#include <cstdio>
#include <string>

#include "common/log.h"

namespace tally {

void FatalLatch::Report(Error failure) {
  MutexLock lock(&mu_);
  // Later reports are dropped without running the wake-up again, so only the first failure reaches
  // the entry.
  if (failure_) return;
  failure_ = std::move(failure);
  if (wake_) wake_();
}

std::optional<Error> FatalLatch::Get() const {
  MutexLock lock(&mu_);
  return failure_;
}

void FatalLatch::SetWake(std::function<void()> wake) {
  MutexLock lock(&mu_);
  wake_ = std::move(wake);
  if (failure_ && wake_) wake_();
}

void WriteFatalLine(const Error& failure) {
  if (!Log::Get().path().empty()) {
    TLOG("{}", failure.message);
    return;
  }
  std::string line = Log::DatePrefix() + failure.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tally
