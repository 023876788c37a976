// The service's base directory and small file facts. Nothing here is cached: every call looks
// at the system again. Failures are logged where they are found.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/timestamp.h"

namespace tally::paths {

// The base directory: the executable's directory, unless the temporary directory's path
// occurs in it (a program run from a download or build folder), in which case the current
// working directory. When no temporary directory resolves, the executable's directory.
std::string GetCurrentAbPath();

// TEMP, else TMP (else TMPDIR, else /tmp) with symbolic links resolved; empty when it cannot
// be resolved.
std::string GetTmpDir();

// The running executable's directory, symbolic links resolved; empty (and logged) on failure.
std::string ExecutableDir();

// The current working directory; empty (and logged) on failure.
std::string WorkingDir();

// Records the command line the process was started with (call once from main, before any
// thread starts). Without it, ExePath reads the process's own command line.
void SetCommandLine(int argc, char** argv);

// The executable's absolute path as the first word of the command line names it (looked up
// on PATH when it has no directory part); with ".exe" appended when the bare name is not a
// file (Windows; on Linux a program has no suffix, so the bare name is found first). Used when
// the service installs itself.
Result<std::string> ExePath();

// (exists, size): true only for a non-empty path that can be examined and is not a
// directory. An empty path is false without touching the file system.
std::pair<bool, int64_t> FileExists(const std::string& path);

// True only when `path` can be examined and is a directory.
bool DirExists(const std::string& path);

// The file's creation time (birth time, or the change time where the file system keeps
// none) in the local zone; the zero time, logged, when the file cannot be examined.
Timestamp GetFileCreateTime(const std::string& path);

}  // namespace tally::paths
