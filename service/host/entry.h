// What the process does once it is set up: the entry's three modes, then the console wait.
#pragma once

#include <functional>

#include "common/fatal_latch.h"
#include "platform/console_signals.h"
#include "service/host/win_service.h"

namespace tally::host {

// Runs the entry and returns the process's exit status. In console mode it prints
// "Press ctrl+c to quit...", waits for the first console signal, runs `on_stop` (may be empty)
// and writes "bye" on standard error with the date prefix, so that "bye" is the last line;
// nothing else is shut down, the caller ends the process at once.
// A failure reported to `fatal` (in the start routine, or later on any thread: it ends the
// console wait, or the service at its next tick) ends the entry instead: its line is written
// (WriteFatalLine), `on_stop` runs and the status is 1.
int Entry(WinService& service, platform::ConsoleSignals& console, AppProc appProc,
          FatalLatch& fatal, std::function<void()> on_stop = {});

}  // namespace tally::host
