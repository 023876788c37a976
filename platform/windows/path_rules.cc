// Windows path texts: "\" and "/" both separate, a path may start with a volume name (a drive
// "C:" or a share "\\host\share"), and names are compared without regard to case.
#include "platform/path_rules.h"

#include <vector>

#include "win_text.h"

namespace tally::platform {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume name at the start: 2 for "C:", the whole "\\host\share" for a share,
// 0 when there is none.
size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  if (p.size() >= 5 && IsPathSeparator(p[0]) && IsPathSeparator(p[1]) && !IsPathSeparator(p[2]) &&
      p[2] != '.') {
    size_t host_end = 2;
    while (host_end < p.size() && !IsPathSeparator(p[host_end])) ++host_end;
    if (host_end + 1 >= p.size() || IsPathSeparator(p[host_end + 1])) return 0;
    size_t share_end = host_end + 1;
    while (share_end < p.size() && !IsPathSeparator(p[share_end])) ++share_end;
    return share_end;
  }
  return 0;
}

}  // namespace

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

std::string CleanPath(std::string_view path) {
  const size_t vol_len = VolumeLength(path);
  std::string volume(path.substr(0, vol_len));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol_len);
  if (rest.empty()) return volume.empty() ? "." : volume;
  const bool rooted = IsPathSeparator(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !IsPathSeparator(rest[end])) ++end;
    std::string_view elem = rest.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = volume;
  if (rooted) out.push_back('\\');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('\\');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  const size_t vol_len = VolumeLength(path);
  size_t i = path.size();
  while (i > vol_len && !IsPathSeparator(path[i - 1])) --i;
  std::string volume = CleanPath(path.substr(0, vol_len));
  if (vol_len == 0) volume.clear();
  std::string dir = CleanPath(path.substr(vol_len, i - vol_len));
  if (dir == "." && vol_len > 2) return volume;  // a share's own folder
  return volume + dir;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeLength(path));
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string AsFolderPath(std::string cleaned) {
  // "D:" alone means the current folder of drive D; a folder to watch is its root.
  if (cleaned.size() == 2 && cleaned[1] == ':' && IsLetter(cleaned[0])) cleaned.push_back('\\');
  return cleaned;
}

std::string FolderKey(std::string_view cleaned) {
  // Case folding as the file system does it, for every script, not only ASCII.
  std::wstring wide = win::Wide(cleaned);
  if (!wide.empty()) {
    ::CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  }
  return win::Utf8(wide);
}

}  // namespace tally::platform
