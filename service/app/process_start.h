// What tallyd does before any long-lived object exists: it takes its command line, finds its
// base folder, opens the service log and reads its settings. (The launcher's hosts entry is
// written by the entry, which knows whether the service manager has written it already.)
#pragma once

#include <string>

#include "common/settings.h"

namespace tally::app {

struct ProcessStart {
  std::string base_dir;  // the folder of the executable: settings, store and log live here
  Settings settings;
};

// The errors are those the process cannot go on after (main writes their line with
// WriteFatalLine and ends with status 1): a log that cannot be opened, "fail to create rpa.log
// file!"; a malformed tallyd.conf, whose message names the file, the line and the key and is
// written to standard error here as well.
Result<ProcessStart> StartProcess(int argc, char** argv);

}  // namespace tally::app
