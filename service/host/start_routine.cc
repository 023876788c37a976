/*
 * Runs named start steps in order and marks each success, so a later Run skips those steps and
 * resumes at the one that failed. LaunchLocalServices wraps one Run with its outcome line.
 */
#include "service/host/start_routine.h"

#include "common/log.h"

namespace tally::host {

void StartRoutine::Add(std::string name, Step step) {
  steps_.push_back(Entry{std::move(name), std::move(step)});
}

Status StartRoutine::Run() {
  for (Entry& e : steps_) {
    if (e.done) continue;
    Status st = e.step();
    // The step's name prefixes its message and the code is kept: "api" failing with "no ca.crt"
    // gives "api: no ca.crt".
    if (!st) return MakeError(e.name + ": " + st.error().message, st.error().code);
    e.done = true;
  }
  return Ok();
}

bool LaunchLocalServices(StartRoutine& routine, const FatalLatch& fatal) {
  if (routine.Run()) {
    TLOG("Launch local services successfully");
    return true;
  }
  if (!fatal.Get()) TLOG("Failed to launch local services");
  return false;
}

}  // namespace tally::host
