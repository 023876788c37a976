// The ZIP central-directory reader on any file content: it must never read outside the file
// or loop, and the ranks it gives must be a permutation of the entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/sandbox.h"
#include "service/extract/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (tally::fuzz::Sandbox() / "archive.zip").string();
  tally::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<uint64_t> offsets = tally::extract::CentralDirectoryOffsets(path);
  for (size_t met : {offsets.size(), offsets.size() + 1, size_t{1}}) {
    std::vector<size_t> ranks = tally::extract::DirectoryRanks(offsets, met);
    if (ranks.empty()) continue;
    if (ranks.size() != met) std::abort();
    std::vector<bool> seen(offsets.size(), false);
    for (size_t r : ranks) {
      if (r >= seen.size() || seen[r]) std::abort();
      seen[r] = true;
    }
  }
  return 0;
}
