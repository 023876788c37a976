#include "service/host/entry.h"

#include <cstdio>
#include <optional>
#include <string>

#include "common/log.h"

namespace tally::host {
namespace {

// Waits in the console unless the start has failed already; true when a failure ended it.
bool RunConsole(platform::ConsoleSignals& console, const FatalLatch& fatal) {
  if (fatal.Get()) return true;
  std::fputs("Press ctrl+c to quit...\n", stdout);
  std::fflush(stdout);
  console.Wait();
  return fatal.Get().has_value();
}

}  // namespace

int Entry(WinService& service, platform::ConsoleSignals& console, AppProc appProc,
          FatalLatch& fatal, std::function<void()> on_stop) {
  // A failure reported on any thread ends the console wait as a signal does.
  fatal.SetWake([&console] { console.Wake(); });
  const bool ended = service.RunWinService(std::move(appProc));
  const bool failed = ended ? fatal.Get().has_value() : RunConsole(console, fatal);
  fatal.SetWake({});  // `console` is the caller's and goes away after the return
  if (failed) {
    WriteFatalLine(*fatal.Get());
    if (on_stop) on_stop();
    return 1;
  }
  if (ended) return service.command_failed() ? 1 : 0;
  if (on_stop) on_stop();
  std::string bye = Log::DatePrefix() + "bye\n";
  std::fwrite(bye.data(), 1, bye.size(), stderr);
  std::fflush(stderr);
  return 0;
}

}  // namespace tally::host
