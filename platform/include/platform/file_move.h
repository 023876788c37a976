// Placing files: moving a file to a new name without ever replacing what is there, and making
// folders. Names go straight to the operating system, never through a command interpreter.
//
// The service runs as root in folders that ordinary users own, so a user could put a link
// where a folder is expected and have root write into a system folder. The folders named here
// are therefore reached one name at a time without following a link, except one that only root
// can have made (the link and the folder holding it are root's, and nobody else may write to
// that folder). A link that is not followed is an error with the code ELOOP.
#pragma once

#include <string>

#include "common/result.h"

namespace tally::platform {

// Moves the file `from` to `to`. Fails, leaving both names as they were, when `to` already
// exists (a link there counts as existing and is never followed). The folders of both are
// reached as said above. Within one file system the move is one atomic rename; across file
// systems the content of the regular file `from` (not a link) is copied into a newly created
// `to`, which gets the owner and group of its folder and `from`'s permission bits without
// set-user-id, set-group-id or sticky; it is flushed to the disk, and only then is `from`
// removed. A copy that cannot be completed is removed again and `from` stays. The error names
// the step and carries the errno as its code.
Status MoveFileNoReplace(const std::string& from, const std::string& to);

// Makes the folder `dir` with its missing parents, reached as said above; each new folder gets
// the owner and group of the folder it is made in. An error unless `dir` is a folder afterwards.
Status MakeFolders(const std::string& dir);

// Creates a new folder in `parent` whose name is `prefix` followed by random characters, and
// returns its full path. The folder is new: it never existed before this call.
Result<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix);

}  // namespace tally::platform
