#include "service/watch/folder_policy.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "platform/folder_access.h"

namespace tally::watch {
namespace {

namespace fs = std::filesystem;

// Whether `path` (absolute, without "." or ".." parts, no trailing "/") is `entry` or lies
// under it.
bool AtOrUnder(const std::string& path, std::string entry) {
  if (entry == "/") return path == "/";
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  if (!entry.empty() && entry.back() == '*') {
    // Every name the last part begins: any path that starts with it lies in such a folder.
    entry.pop_back();
    return path.compare(0, entry.size(), entry) == 0;
  }
  return path == entry || path.compare(0, entry.size() + 1, entry + "/") == 0;
}

}  // namespace

Status CheckWatchableFolder(const std::string& folder, const std::vector<std::string>& refused) {
  std::error_code ec;
  // The folder the name leads to: a link to a system folder is that system folder.
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return MakeError("resolve " + folder + ": " + ec.message(), ec.value());
  const std::string path = real.string();
  for (const std::string& entry : refused) {
    if (!entry.empty() && AtOrUnder(path, entry)) {
      return MakeError("a folder that is never watched (" + entry + "): " + path);
    }
  }
  const Result<platform::OthersAccess> others = platform::OthersAccessTo(path);
  if (!others) return others.error();
  if (others->may_add && !others->entries_protected) {
    return MakeError("writable by others without the sticky bit: " + path);
  }
  return Ok();
}

Status CheckFolderBelongsTo(const std::vector<platform::FolderFacts>& chain, uint32_t uid) {
  if (chain.empty()) return MakeError("no folder to check");
  const platform::FolderFacts& folder = chain.front();
  if (folder.uid != uid) {
    return MakeError(
        fmt::format("{} belongs to uid {}, not to uid {}", folder.path, folder.uid, uid));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    const platform::FolderFacts& above = chain[i];
    if (above.uid != 0 && above.uid != uid) {
      return MakeError(
          fmt::format("the folder above it {} belongs to uid {}", above.path, above.uid));
    }
    if ((above.group_writable || above.others_writable) && !(above.uid == 0 && above.sticky)) {
      return MakeError(fmt::format("the folder above it {} is writable by {}", above.path,
                                   above.others_writable ? "others" : "its group"));
    }
  }
  return Ok();
}

}  // namespace tally::watch
