// Opening the one service log, "rpa.log" in the base directory, at process start.
#pragma once

#include <string>

namespace tally::sys {

// Opens `base_dir`/rpa.log for appending (created when missing, never truncated) as the
// process log. When it cannot be opened, writes "fail to create rpa.log file!" with the date
// and time in front to standard error and ends the process with status 1.
void OpenServiceLog(const std::string& base_dir);

// The same in GetCurrentAbPath().
void OpenServiceLog();

}  // namespace tally::sys
