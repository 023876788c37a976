// A ZIP archive's central directory, read once for two things the archive library does not
// give. The order: the library walks ZIP entries in the order their data lies in the file,
// while the central directory, which decides what a ZIP holds, may list them in another order.
// The names: the library reads every name without the UTF-8 flag (general purpose bit 11) as
// GB18030, the code page Chinese Windows writes, but Info-ZIP's zip, macOS and many scripts
// store UTF-8 names without that flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/extract/archive_source.h"

namespace tally::extract {

struct DirectoryEntry {
  uint64_t local_offset = 0;  // where the entry's local header lies (ZIP64 included)
  // The entry's name when it has no UTF-8 flag and is UTF-8 all the same (see
  // UnflaggedUtf8Name); none when the library's reading stands: UTF-8 for a flagged name,
  // GB18030 for the others.
  std::optional<std::string> utf8_name;
};

// The entries in central-directory order. Empty when the directory cannot be read; the caller
// then keeps the order and the names it has.
std::vector<DirectoryEntry> ReadCentralDirectory(ArchiveSource& archive);

// The name of an entry without the UTF-8 flag, from its central-directory record's stored name
// bytes and extra fields, in this order:
//   1. the text of an Info-ZIP Unicode Path field (0x7075) of version 1 whose CRC-32 is that
//      of the stored name bytes, when the text is valid UTF-8;
//   2. the stored bytes when they are valid UTF-8 with at least one character at U+0800 or
//      above (every CJK character is; plain ASCII reads the same either way, and GB18030 names
//      that are valid UTF-8 by chance mostly decode to two-byte characters below it);
//   3. none: GB18030, as the library reads it.
// None for a flagged entry too. A name ends at its first NUL byte, as the library's does.
std::optional<std::string> UnflaggedUtf8Name(uint16_t flags, std::string_view name,
                                             std::string_view extra);

// For entries met in ascending local-header offset order, each one's position in `directory`;
// empty when the two do not describe the same entries (different counts, repeated offsets).
std::vector<size_t> DirectoryRanks(const std::vector<DirectoryEntry>& directory,
                                   size_t entries_met);

// The CRC-32 of ZIP (polynomial 0xEDB88320, as zlib's crc32).
uint32_t Crc32(std::string_view data);

}  // namespace tally::extract
