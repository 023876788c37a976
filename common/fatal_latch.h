// The first failure after which the service cannot go on, whichever part meets it on whichever
// thread. The service makes one, hands it to the parts that can meet such a failure, and its
// entry takes the failure up: it writes the failure's line, stops every part in order and ends
// the process with status 1. Nothing below the entry ends the process itself.
//
//   FatalLatch fatal;
//   fatal.SetWake([&console] { console.Wake(); });   // the entry's wait ends on a report
//   ...
//   fatal.Report(MakeError("program corrupt! " + error.message));   // any thread, any number
//   if (std::optional<Error> failure = fatal.Get()) { WriteFatalLine(*failure); ... return 1; }
//
// Thread-safe.
#pragma once

#include <functional>
#include <optional>

#include "common/mutex.h"
#include "common/result.h"

namespace tally {

class FatalLatch {
 public:
  FatalLatch() = default;
  FatalLatch(const FatalLatch&) = delete;
  FatalLatch& operator=(const FatalLatch&) = delete;

  // Keeps `failure` unless one is kept already (the first one is what ends the process) and
  // runs the wake-up, on the reporting thread.
  void Report(Error failure);

  // The failure kept, if any.
  std::optional<Error> Get() const;

  // What a report runs to end the entry's wait; run at once when a failure is kept already.
  // It runs with the latch held, so it must be quick and must not use the latch; once SetWake
  // has replaced it (with nothing, before what it wakes goes away) it never runs again.
  void SetWake(std::function<void()> wake);

 private:
  mutable Mutex mu_;
  std::optional<Error> failure_ GUARDED_BY(mu_);
  std::function<void()> wake_ GUARDED_BY(mu_);
};

// Writes the line of a fatal failure: to the service log as any line, or, while no log file is
// open (the log itself could not be opened), to standard error with the date and time in front.
void WriteFatalLine(const Error& failure);

}  // namespace tally
