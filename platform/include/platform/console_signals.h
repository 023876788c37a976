// The signals a console process receives to end it: interrupt, break and close (on Linux
// SIGINT, SIGTERM and SIGHUP).
#pragma once

#include <memory>

#include "common/result.h"

namespace tally::platform {

class ConsoleSignals {
 public:
  virtual ~ConsoleSignals() = default;
  // From now on the console signals no longer end the process; they are kept for Wait. A
  // signal that arrived before Catch ends the process as usual. Call once.
  virtual Status Catch() = 0;
  // Blocks until the first console signal caught since Catch, or a Wake (returns at once when
  // one came already).
  virtual void Wait() = 0;
  // Ends Wait as a console signal does, from any thread; the process's own reason to end (a
  // failure it cannot go on after). Does nothing before Catch.
  virtual void Wake() = 0;
};

// Nothing is caught until Catch is called, so commands stay interruptible.
std::unique_ptr<ConsoleSignals> NewConsoleSignals();

}  // namespace tally::platform
