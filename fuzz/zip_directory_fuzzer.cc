// The ZIP central-directory reader on any file content: it must never read outside the file
// or loop, the ranks it gives must be a permutation of the entries, and a name it gives must be
// UTF-8 without a NUL byte (it becomes a path); the digest taken from its reads is the content's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/json/utf8.h"
#include "fuzz/sandbox.h"
#include "service/extract/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (tally::fuzz::Sandbox() / "archive.zip").string();
  tally::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  tally::Result<tally::platform::OpenedFile> file = tally::platform::OpenedFile::OpenRegular(path);
  if (!file) std::abort();
  tally::extract::ArchiveSource source(*file);
  const std::vector<tally::extract::DirectoryEntry> entries =
      tally::extract::ReadCentralDirectory(source);
  for (const auto& entry : entries) {
    if (!entry.utf8_name) continue;
    const std::string& name = *entry.utf8_name;
    if (name.find('\0') != std::string::npos) std::abort();
    if (tally::json::ToValidUtf8(name) != name) std::abort();
  }
  // However the reader jumped about, the digest is the whole content's.
  if (source.Digest() != tally::HexUpper(tally::Sha256(
                             std::string_view(reinterpret_cast<const char*>(data), size)))) {
    std::abort();
  }
  for (size_t met : {entries.size(), entries.size() + 1, size_t{1}}) {
    std::vector<size_t> ranks = tally::extract::DirectoryRanks(entries, met);
    if (ranks.empty()) continue;
    if (ranks.size() != met) std::abort();
    std::vector<bool> seen(entries.size(), false);
    for (size_t r : ranks) {
      if (r >= seen.size() || seen[r]) std::abort();
      seen[r] = true;
    }
  }
  return 0;
}
