// The start routine: the steps that bring the service up (open the store, start the watcher,
// the local API, the launcher endpoint), assembled by main.cc in their order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/fatal_latch.h"
#include "common/result.h"

namespace tally::host {

// Not thread-safe: run by one task (the service handler, or the console entry).
class StartRoutine {
 public:
  // A step logs its own failure where it finds it and returns it.
  using Step = std::function<Status()>;

  void Add(std::string name, Step step);

  // Runs the steps in order up to the first failure, which it returns. A step that succeeded
  // is not run again: a retry resumes at the step that failed, so what the earlier steps made
  // (store handle, watcher, listeners) is made once and never piles up.
  Status Run();

 private:
  struct Entry {
    std::string name;
    Step step;
    bool done = false;
  };
  std::vector<Entry> steps_;
};

// Runs the routine and logs "Launch local services successfully" or "Failed to launch local
// services"; true when every step has succeeded. A failure that `fatal` holds by then is not
// logged here: the entry writes its line and ends the process.
bool LaunchLocalServices(StartRoutine& routine, const FatalLatch& fatal);

}  // namespace tally::host
