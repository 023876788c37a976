// Paths and file facts that differ between operating systems.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/timestamp.h"

namespace tally::platform {

// Full path of the running executable (symbolic links resolved).
Result<std::filesystem::path> ExecutablePath();

// The first word of the process's command line, as the process was started (argv[0]).
Result<std::string> CommandName();

// The temporary directory: TEMP, else TMP, else the platform's usual variable and folder;
// symbolic links resolved. An error when it cannot be resolved.
Result<std::filesystem::path> TempDir();

// The time a file was created: its birth time where the file system records one, otherwise
// its status-change time; in the local zone.
Result<Timestamp> FileCreateTime(const std::filesystem::path& path);

// The system's hosts file: "%windir%\system32\drivers\etc\hosts" on Windows (an error when
// windir is not set), "/etc/hosts" on Linux.
Result<std::string> HostsFilePath();

}  // namespace tally::platform
