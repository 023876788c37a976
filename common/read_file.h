// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tally {

// The file's bytes. The error reads "open PATH: reason" or "read PATH: reason" and carries
// the errno as its code.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace tally
