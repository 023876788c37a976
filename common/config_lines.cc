/*
 * Parses "key = value" settings text line by line. Each trimmed key and value goes to a caller's
 * callback, which answers unknown, accepted or wrong, and parsing stops at the first malformed
 * line or value. It also reads a whole settings file, telling an absent file apart from an
 * unreadable one, and parses a bounded whole number.
 */
#include "common/config_lines.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tally {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Status ParseConfigLines(std::string_view text, const std::string& origin, const ApplySetting& apply,
                        const std::function<void(const std::string&)>& unknown) {
  size_t line_no = 0;
  size_t pos = 0;
  // The <= lets a last line without a newline be read. For example, "a=1" gives one line, and
  // "a=1\n" gives a second, empty line that is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Numbering counts every line, including blank and comment lines, so the numbers in errors
    // match the file.
    ++line_no;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' splits the line, so a value may itself contain '='.
    size_t eq = line.find('=');
    std::string_view key = Trim(line.substr(0, eq));
    if (eq == std::string_view::npos || key.empty()) {
      return MakeError(fmt::format("{}:{}: malformed line (key \"{}\"): expected key = value",
                                   origin, line_no, key));
    }
    std::string_view value = Trim(line.substr(eq + 1));
    // std::nullopt means an unknown key, an empty text means the value was accepted, and any other
    // text is the error.
    std::optional<std::string> why = apply(key, value);
    if (!why) {
      unknown(fmt::format("{}:{}: unknown key {} ignored", origin, line_no, key));
      continue;
    }
    if (!why->empty()) {
      return MakeError(
          fmt::format("{}:{}: malformed value for key \"{}\": {}", origin, line_no, key, *why));
    }
  }
  return Ok();
}

Result<std::optional<std::string>> ReadConfigFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that exists but cannot be opened is an error; an absent file gives an empty optional.
    if (std::filesystem::exists(path, ec)) return MakeError("cannot read " + path.string());
    return std::optional<std::string>();
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return std::optional<std::string>(buffer.str());
}

std::optional<int64_t> ParseWholeNumber(std::string_view v, int64_t min, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be the number. "12x", " 12" and "+5" are all rejected by std::from_chars
  // or by the end check, as is any value outside [min, max].
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace tally
