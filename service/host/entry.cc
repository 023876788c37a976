#include "service/host/entry.h"

#include <cstdio>
#include <string>

#include "common/log.h"

namespace tally::host {

int Entry(WinService& service, platform::ConsoleSignals& console, AppProc appProc,
          std::function<void()> on_stop) {
  if (service.RunWinService(std::move(appProc))) return 0;
  std::fputs("Press ctrl+c to quit...\n", stdout);
  std::fflush(stdout);
  console.Wait();
  if (on_stop) on_stop();
  std::string bye = Log::DatePrefix() + "bye\n";
  std::fwrite(bye.data(), 1, bye.size(), stderr);
  std::fflush(stderr);
  return 0;
}

}  // namespace tally::host
