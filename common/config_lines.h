// The line format of the installation settings files (tallyd.conf, velmora.conf): plain
// "key = value" lines; a line whose first non-blank character is '#' is a comment (only whole
// lines: values may hold '#'); blanks around keys and values are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

// What one key does to a settings record: an empty text when the value was taken, otherwise
// what is wrong with it.
template <typename Record>
using SettingSetter = std::function<std::string(Record&, std::string_view)>;
template <typename Record>
using SettingSetters = std::map<std::string, SettingSetter<Record>, std::less<>>;

// The whole of `v` as a whole number within [min, max]; nothing otherwise.
std::optional<int64_t> ParseWholeNumber(std::string_view v, int64_t min, int64_t max);

// Any text but an empty one.
template <typename Record>
SettingSetter<Record> TextSetting(std::string Record::*field) {
  return [field](Record& r, std::string_view v) {
    if (v.empty()) return std::string("empty value");
    r.*field = std::string(v);
    return std::string();
  };
}

// A whole number within [min, max]; `what` says what is wrong with any other value.
template <typename Record, typename Int>
SettingSetter<Record> NumberSetting(Int Record::*field, int64_t min, int64_t max,
                                    std::string what) {
  return [=](Record& r, std::string_view v) {
    std::optional<int64_t> n = ParseWholeNumber(v, min, max);
    if (!n) return what;
    r.*field = static_cast<Int>(*n);
    return std::string();
  };
}

template <typename Record>
SettingSetter<Record> PortSetting(int Record::*field) {
  return NumberSetting(field, 1, 65535, "not a port number (1-65535)");
}

// Feeds every line of `text` to the setter of its key in `setters`; see ParseConfigLines.
template <typename Record>
Status ApplyConfigLines(std::string_view text, const std::string& origin,
                        const SettingSetters<Record>& setters, Record& record,
                        const std::function<void(const std::string&)>& unknown) {
  return ParseConfigLines(
      text, origin,
      [&](std::string_view key, std::string_view value) -> std::optional<std::string> {
        auto it = setters.find(key);
        if (it == setters.end()) return std::nullopt;
        return it->second(record, value);
      },
      unknown);
}

}  // namespace tally
