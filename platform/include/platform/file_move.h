// Placing files: moving a file to a new name without ever replacing what is there, and making a
// fresh folder of a unique name. Names go straight to the operating system, never through a
// command interpreter.
#pragma once

#include <string>

#include "common/result.h"

namespace tally::platform {

// Moves the file `from` to `to`. Fails, leaving both names as they were, when `to` already
// exists. Within one file system the move is one atomic rename; across file systems the
// content is copied into a newly created `to` (never opened over an existing file), flushed
// to the disk, and only then is `from` removed. A copy that cannot be completed is removed
// again and `from` stays. The error names the step and carries the errno as its code.
Status MoveFileNoReplace(const std::string& from, const std::string& to);

// Creates a new folder in `parent` whose name is `prefix` followed by random characters, and
// returns its full path. The folder is new: it never existed before this call.
Result<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix);

}  // namespace tally::platform
