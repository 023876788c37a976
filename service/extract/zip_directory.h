// The order of a ZIP archive's central directory. The archive library walks ZIP entries in the
// order their data lies in the file; the central directory, which decides what a ZIP holds,
// may list them in another order. This reads just enough of it to put the entries back in
// the directory's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tally::extract {

// The local-header offsets of the entries, in central-directory order (ZIP64 included). Empty
// when the directory cannot be read; the caller then keeps the order it has.
std::vector<uint64_t> CentralDirectoryOffsets(const std::string& path);

// For entries met in ascending offset order, each one's position in `directory_offsets`;
// empty when the two do not describe the same entries (different counts, repeated offsets).
std::vector<size_t> DirectoryRanks(const std::vector<uint64_t>& directory_offsets,
                                   size_t entries_met);

}  // namespace tally::extract
