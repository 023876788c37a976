// Replacing a whole file's content so that a reader sees either the old content or the new,
// never a mixture, and a crash never leaves the file half written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tally::platform {

// Makes `content` the whole content of `path`. The content goes to a new file of a random name
// beside `path`, is flushed to the disk, gets the mode and owner of the file it replaces
// (`new_file_perms` and the caller as owner when there is none yet) and is renamed over `path`;
// the folder is flushed after that. A symbolic link at `path` is itself replaced, not its
// target. Anything but a regular file at `path` is refused.
//
// When `path` is a mount point (a single file bound into a container, where the rename fails
// with EBUSY, or a writable file bound onto a read-only folder, where no file can be made
// beside it), no rename can replace it; the file is then truncated and written in place,
// without following a link at `path`, and `*written_in_place` (when given) is set. Only this
// fallback can leave a partly written file behind, when the disk fails midway. A read-only
// folder is otherwise an error like any other.
//
// The temporary file never outlives the call. The error names the step and carries the errno
// as its code; an error from flushing the folder comes after the new content is in place.
Status ReplaceFileContent(const std::string& path, std::string_view content,
                          std::filesystem::perms new_file_perms, bool* written_in_place = nullptr);

}  // namespace tally::platform
