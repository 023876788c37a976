// Test-only writers of small archives that no installed tool makes: ZIP entries with chosen
// flag words, raw name bytes and extra fields, and RAR 4 and RAR 5 archives. Debian ships no
// RAR writer, so the RAR archives are built here from the published format descriptions, with
// the "store" method only (data kept uncompressed), which is all a reader test needs. Every
// entry's data is stored as given; checksums are right unless asked otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tally::testing {

// 2024-03-05 14:07:08 local time as an MS-DOS date and time, and the same point for RAR 5's
// Unix time stamps, written as UTC.
inline constexpr uint16_t kDosDate = ((2024 - 1980) << 9) | (3 << 5) | 5;
inline constexpr uint16_t kDosTime = (14 << 11) | (7 << 5) | (8 / 2);
inline constexpr uint32_t kUnixTime = 1709647628;  // 2024-03-05 14:07:08 UTC

struct ZipEntry {
  std::string name;  // stored bytes, as they are
  std::string data;
  uint16_t flags = 0;      // general-purpose flag word; bit 3 adds a data descriptor
  uint32_t unix_mode = 0;  // file type and permission bits; 0 = made on MS-DOS, no mode
  bool bad_crc = false;
  std::string extra;  // extra fields, as they are, in the local header and the directory
};
// An Info-ZIP Unicode Path extra field (0x7075) of `version` giving `utf8_name`, with the
// CRC-32 of the stored name `for_name`.
std::string UnicodePathField(const std::string& utf8_name, const std::string& for_name,
                             uint8_t version = 1);
struct ZipLayout {
  bool central_reversed = false;  // the directory lists the entries against their data order
  bool zip64_offsets = false;     // local-header offsets in ZIP64 extra fields
  std::string comment;            // the archive comment after the end record
};
std::string MakeZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

struct RarEntry {
  std::string name;  // "/" separates folders
  std::string data;  // a symbolic link's target for kSymlink
  enum class Type { kFile, kDir, kSymlink, kHardlink } type = Type::kFile;
  uint32_t unix_mode = 0644;
  std::string link_target;  // kHardlink (RAR 5 only): the file it names
};
std::string MakeRar4(const std::vector<RarEntry>& entries);
std::string MakeRar5(const std::vector<RarEntry>& entries);

}  // namespace tally::testing
