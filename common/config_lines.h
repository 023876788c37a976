// The line format of the installation settings files (tallyd.conf, velmora.conf): plain
// "key = value" lines; a line whose first non-blank character is '#' is a comment (only whole
// lines: values may hold '#'); blanks around keys and values are dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tally {

// What a settings file does with one key: std::nullopt for a key it does not know, an empty
// text when the value was taken, otherwise what is wrong with the value.
using ApplySetting =
    std::function<std::optional<std::string>(std::string_view key, std::string_view value)>;

// Feeds every setting of `text` to `apply`. A malformed line or value is an error naming
// `origin`, the line and the key; an unknown key is handed to `unknown` as a ready line and
// skipped.
Status ParseConfigLines(std::string_view text, const std::string& origin, const ApplySetting& apply,
                        const std::function<void(const std::string&)>& unknown);

// The whole text of a settings file; std::nullopt when it does not exist (the defaults hold).
Result<std::optional<std::string>> ReadConfigFile(const std::filesystem::path& path);

}  // namespace tally
