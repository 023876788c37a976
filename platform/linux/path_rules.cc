/*
 * Path handling for Linux by text alone: only '/' separates elements, case is kept, and the file
 * system is never consulted. CleanPath drops empty and "." elements and resolves ".." against the
 * element before it. JoinPath and ParentDir both finish through CleanPath, while AsFolderPath and
 * FolderKey return their input unchanged.
 */
#include "platform/path_rules.h"

#include <vector>

namespace tally::platform {

bool IsPathSeparator(char c) { return c == '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself a kept "..", which is how
      // "../../in" survives.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // above the root is the root
    }
    parts.push_back(elem);
  }
  if (!rooted && parts.empty()) return ".";
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // When every element is empty the result is "", not the "." that CleanPath would give.
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/a.zip" clean to "/" rather than to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string AsFolderPath(std::string cleaned) { return cleaned; }

std::string FolderKey(std::string_view cleaned) { return std::string(cleaned); }

}  // namespace tally::platform
