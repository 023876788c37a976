// Opening the one service log, "rpa.log" in the base directory, at process start.
#pragma once

#include <string>

#include "common/result.h"

namespace tally::host {

// Opens `base_dir`/rpa.log for appending (created when missing, never truncated) as the
// process log. When it cannot be opened, gives the error "fail to create rpa.log file!" (the
// service cannot go on; lines keep going to standard error).
Status OpenServiceLog(const std::string& base_dir);

// The same in GetCurrentAbPath().
Status OpenServiceLog();

}  // namespace tally::host
