// What tallyd does before any long-lived object exists: it takes its command line, finds its
// base folder, opens the service log, reads its settings and writes the launcher's hosts entry.
#pragma once

#include <string>

#include "common/settings.h"

namespace tally::app {

struct ProcessStart {
  std::string base_dir;  // the folder of the executable: settings, store and log live here
  Settings settings;
};

// A malformed tallyd.conf ends the process with status 1; the message names the file, the line
// and the key, on standard error and in the log. A hosts file that cannot be written is logged
// and the start goes on.
ProcessStart StartProcess(int argc, char** argv);

}  // namespace tally::app
