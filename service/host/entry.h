// What the process does once it is set up: the entry's three modes, then the console wait.
#pragma once

#include <functional>

#include "platform/console_signals.h"
#include "service/host/win_service.h"

namespace tally::host {

// Runs the entry and returns the process's exit status. In console mode it prints
// "Press ctrl+c to quit...", waits for the first console signal, runs `on_stop` (may be empty)
// and writes "bye" on standard error with the date prefix, so that "bye" is the last line;
// nothing else is shut down, the caller ends the process at once.
int Entry(WinService& service, platform::ConsoleSignals& console, AppProc appProc,
          std::function<void()> on_stop = {});

}  // namespace tally::host
