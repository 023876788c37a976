/*
 * Walks the structure table of a RawSMBIOSData block to the first base board and returns its
 * serial string. Each length is checked against the data, so a short or malformed block gives an
 * error.
 */
#include "smbios.h"

#include <cstring>

namespace tally::platform::win {
namespace {

constexpr size_t kRawHeaderSize = 8;
constexpr uint8_t kBaseBoardType = 2;
constexpr uint8_t kEndOfTableType = 127;
constexpr size_t kBoardSerialOffset = 0x07;

}  // namespace

Result<std::string> BoardSerialFromSmbios(std::string_view raw) {
  if (raw.size() < kRawHeaderSize) return MakeError("SMBIOS data shorter than its header");
  uint32_t length = 0;
  // The table length is bytes 4 to 7 of the header, read in host byte order.
  std::memcpy(&length, raw.data() + 4, sizeof length);
  // The subtraction cannot wrap, since raw.size() is at least 8 here.
  if (length > raw.size() - kRawHeaderSize) return MakeError("SMBIOS table cut short");
  std::string_view table = raw.substr(kRawHeaderSize, length);

  size_t pos = 0;
  while (pos + 4 <= table.size()) {
    const uint8_t type = static_cast<uint8_t>(table[pos]);
    const uint8_t formatted = static_cast<uint8_t>(table[pos + 1]);
    // Under 4 bytes, the formatted area cannot hold the type, length and handle fields.
    if (formatted < 4 || pos + formatted > table.size()) {
      return MakeError("SMBIOS structure with a bad length");
    }
    // The strings follow the formatted area, each ending in NUL, the set ending in one more.
    size_t strings = pos + formatted;
    // With strings "A" and "B", the area holds "A\0B\0\0", and end is the NUL after B. With no
    // strings, the area is just "\0\0".
    size_t end = table.find(std::string_view("\0\0", 2), strings);
    if (end == std::string_view::npos) return MakeError("SMBIOS strings without their end");

    if (type == kBaseBoardType) {
      if (formatted <= kBoardSerialOffset) return std::string();
      uint8_t index = static_cast<uint8_t>(table[pos + kBoardSerialOffset]);
      if (index == 0) return std::string();  // no serial string
      size_t s = strings;
      // Strings are numbered from 1: index 2 steps past one NUL.
      for (uint8_t i = 1; i < index && s < end; ++i) s = table.find('\0', s) + 1;
      // With the single string "A", index 2 lands s on end + 1, the second NUL, so the string is
      // missing.
      if (s >= end + 1) return MakeError("SMBIOS base board serial string is missing");
      return std::string(table.substr(s, table.find('\0', s) - s));
    }
    if (type == kEndOfTableType) break;
    pos = end + 2;
  }
  return MakeError("no base board in the SMBIOS table");
}

}  // namespace tally::platform::win
