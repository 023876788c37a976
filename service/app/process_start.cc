/*
 * Runs the process's first steps in order: records the command line, resolves the base directory,
 * opens the service log there, loads the settings from it, then builds the predefined envelopes;
 * the first failing step's error is returned and nothing after it runs.
 */
#include "service/app/process_start.h"

#include <cstdio>

#include "service/envelope/predefined.h"
#include "service/paths/paths.h"
#include "service/host/service_log.h"

namespace tally::app {

Result<ProcessStart> StartProcess(int argc, char** argv) {
  paths::SetCommandLine(argc, argv);
  ProcessStart start;
  start.base_dir = paths::GetCurrentAbPath();
  if (Status opened = host::OpenServiceLog(start.base_dir); !opened) return opened.error();
  Result<Settings> settings = LoadSettings(start.base_dir);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().message.c_str());
    return settings.error();
  }
  start.settings = std::move(settings).value();
  envelope::AllPredefined();  // the predefined envelopes, built before any task reads them
  return start;
}

}  // namespace tally::app
