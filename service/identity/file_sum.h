// Content digests of files: SHA-256 of the whole content, streamed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tally::identity {

// The 32 digest bytes; nullopt when the file cannot be opened ("failed to open file: <path>"
// logged) or read ("get file sum failed! error: <error>" logged).
std::optional<std::array<uint8_t, 32>> GetFileSum(const std::string& path);

// The digest as 64 upper-case hex digits; empty when there is none.
std::string GetFileSumString(const std::string& path);

}  // namespace tally::identity
