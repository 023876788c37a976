#include "service/host/hosts_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/log.h"
#include "common/read_file.h"
#include "platform/file_replace.h"

namespace tally::host {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
// Reading stops at a line this long; the file is then not rewritten at all.
constexpr size_t kMaxLineBytes = 65536;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of a host name in a mapping line: [0-9a-zA-Z._-].
bool IsNameChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
         c == '-';
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

// The length of "^(?:[0-9]{1,3}\.){3}[0-9]{1,3}" at the start of `line`, or 0. Only a dot or a
// space may follow each group in a mapping line, so a fourth digit never matches.
size_t DottedAddressLength(std::string_view line) {
  size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= line.size() || line[i] != '.') return 0;
      ++i;
    }
    size_t start = i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    if (i == start || i - start > 3) return 0;
  }
  return i;
}

// "^(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?:[ ]{1,})(?:[ 0-9a-zA-Z._-]{1,}){1,}$", matched by hand:
// the nested repetition would send a backtracking regex engine into deep recursion on a long
// line. After the address: one space, then at least one more character, each a space or a
// name character.
bool IsMappingLine(std::string_view line) {
  size_t address = DottedAddressLength(line);
  if (address == 0) return false;
  std::string_view rest = line.substr(address);
  if (rest.size() < 2 || rest[0] != ' ') return false;
  return std::all_of(rest.begin() + 1, rest.end(),
                     [](char c) { return c == ' ' || IsNameChar(c); });
}

// An item line trimmed and split at runs of spaces (it holds no other white space).
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(' ', i);
    if (i == std::string_view::npos) break;
    size_t end = std::min(line.find(' ', i), line.size());
    fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// An entry that the next start could not recognise as its own would pile up, one per start.
bool IsUsableHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), IsNameChar);
}

// The file's lines: a line feed ends a line, a last line without one counts. Carriage returns
// at the end of a line are dropped, the last line's too: that line gets a line feed when
// written, and a carriage return kept before it would make the next start change the file
// again (all of them, for the same reason). The length limit applies to all that precedes the
// line feed.
Result<std::vector<std::string>> SplitLines(const std::string& path, std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    if (end - start >= kMaxLineBytes) {
      return MakeError("read " + path + ": line " + std::to_string(lines.size() + 1) + " is " +
                       std::to_string(kMaxLineBytes) + " bytes or longer");
    }
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool IsRewritableHostsLine(std::string_view line) {
  if (line.empty() || line.front() == '#') return false;
  return IsBlank(line) || IsMappingLine(line);
}

Result<std::vector<std::string>> HostsLinesToKeep(const std::string& path, std::string_view host) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    TLOG("{}", text.error().message);
    // Only a missing file is started afresh; one that is there but unreadable must not be
    // replaced by the little that could be read.
    if (text.error().code == ENOENT) return std::vector<std::string>();
    return text.error();
  }
  Result<std::vector<std::string>> lines = SplitLines(path, *text);
  if (!lines) {
    TLOG("{}", lines.error().message);
    return lines.error();
  }

  std::vector<std::string> kept;
  for (std::string& line : *lines) {
    if (!IsRewritableHostsLine(line)) {
      kept.push_back(std::move(line));
      continue;
    }
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() >= 2 && fields[0] == kLoopback && SameName(fields[1], host)) {
      continue;  // the entry of an earlier start; it goes back at the end
    }
    bool names_host = std::any_of(fields.begin(), fields.end(),
                                  [&](std::string_view f) { return SameName(f, host); });
    kept.push_back(names_host ? "# " + line : std::move(line));
  }
  return kept;
}

Status ReplaceHostsFile(const std::string& path, std::string_view text) {
  using std::filesystem::perms;
  // A new file beside the old one, renamed over it: a crash leaves the old file or the new,
  // never a truncated one.
  bool in_place = false;
  Status written = platform::ReplaceFileContent(
      path, text, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
      &in_place);
  if (in_place) TLOG("{} is a mount point: written in place", path);
  if (!written) TLOG("{}", written.error().message);
  return written;
}

Status SetHosts(const std::string& path, const std::string& host) {
  if (!IsUsableHost(host)) {
    Error error = MakeError("hosts entry: unusable host name \"" + host + "\"");
    TLOG("{}", error.message);
    return error;
  }
  Result<std::vector<std::string>> kept = HostsLinesToKeep(path, host);
  if (!kept) return kept.error();

  std::string text;
  for (const std::string& line : *kept) text += line + "\n";
  // The empty line before the entry: an earlier start's stays, so a restart changes nothing.
  if (kept->empty() || !kept->back().empty()) text += "\n";
  text += std::string(kLoopback) + "    " + host;
  return ReplaceHostsFile(path, text);
}

}  // namespace tally::host
