/*
 * Tests board-serial parsing and the Windows hardware info. The helpers build raw SMBIOS blocks
 * byte by byte: Structure makes one structure, Board sets a serial string index, and RawTable
 * wraps the structures in a RawSMBIOSData header. A table-driven test parses good and broken
 * tables. Other tests read a table from a file and from the firmware, and check the shape of the
 * processor identifiers.
 */
#include "platform/hardware_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "smbios.h"
#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// A RawSMBIOSData block: header, then the structures, each formatted area followed by its
// strings and one more NUL.
std::string RawTable(const std::vector<std::string>& structures) {
  std::string table;
  for (const std::string& s : structures) table += s;
  // Four header bytes, then the table length as a 4-byte integer in host order, so the first
  // structure starts at byte 8.
  std::string raw = {0, 3, 4, 0};
  uint32_t n = static_cast<uint32_t>(table.size());
  raw.append(reinterpret_cast<const char*>(&n), 4);
  return raw + table;
}

std::string Structure(uint8_t type, std::string formatted_tail, std::string strings) {
  // The header holds the type, the length of the formatted area counting this 4-byte header, and a
  // two-byte handle. For example, Board's 4-byte tail gives length 8.
  std::string s = {static_cast<char>(type), static_cast<char>(4 + formatted_tail.size()), 0x10, 0};
  s += formatted_tail;
  // Each given string already ends in NUL, so one more NUL ends the set; with no strings, the set
  // is two NULs.
  s += strings.empty() ? std::string(2, '\0') : strings + '\0';
  return s;
}

// Base board: manufacturer 1, product 2, version 3, serial (offset 7) as given.
std::string Board(uint8_t serial_index, std::string strings) {
  return Structure(2, std::string{1, 2, 3, static_cast<char>(serial_index)}, std::move(strings));
}

const std::string kBios = Structure(0, std::string{1, 2}, std::string("Vendor\0Ver\0", 11));
const std::string kSystem =
    Structure(1, std::string{1, 2, 3, 4}, std::string("Maker\0Model\0V1\0SYS-SERIAL\0", 26));
const std::string kEnd = Structure(127, "", "");

TEST(SmbiosTest, BoardSerialFromTheTable) {
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
    std::string serial;
  };
  // Serial index 4 names the fourth string, and the expected serial keeps its spaces, so the
  // parser must not trim them.
  const std::string strings("ASUSTeK\0PRIME B450\0Rev 1.xx\0 210685432100123 \0", 47);
  const Case cases[] = {
      {"after other structures", RawTable({kBios, kSystem, Board(4, strings), kEnd}), true,
       " 210685432100123 "},
      {"no serial string", RawTable({kBios, Board(0, strings), kEnd}), true, ""},
      {"serial index past the strings", RawTable({Board(9, strings), kEnd}), false, ""},
      {"no base board", RawTable({kBios, kSystem, kEnd}), false, ""},
      {"table cut short", RawTable({kBios, Board(4, strings)}).substr(0, 20), false, ""},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> serial = win::BoardSerialFromSmbios(c.raw);
    EXPECT_EQ(serial.has_value(), c.ok) << c.name;
    if (serial && c.ok) EXPECT_EQ(*serial, c.serial) << c.name;
  }
}

TEST(HardwareInfoTest, FixedTableFileGivesTheIdentity) {
  fs::path file = fs::temp_directory_path() / ("smbios_" + std::to_string(std::random_device()()));
  const std::string strings("Maker\0Board\0V\0BOARD-42\0", 23);
  std::ofstream(file, std::ios::binary) << RawTable({kBios, Board(4, strings), kEnd});
  auto hw = NewHardwareInfo(win::Utf8(file.wstring()), "");
  Result<std::string> serial = hw->BoardSerial();
  ASSERT_TRUE(serial.has_value()) << serial.error().message;
  EXPECT_EQ(*serial, "BOARD-42");
  fs::remove(file);

  // ProcessorIds does not read the table file, so it still works after the file is removed. Its
  // result is 16 hex digits per package, all alike.
  Result<std::string> ids = hw->ProcessorIds();
  ASSERT_TRUE(ids.has_value()) << ids.error().message;
  ASSERT_FALSE(ids->empty());
  ASSERT_EQ(ids->size() % 16, 0u);
  EXPECT_EQ(ids->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *ids;
  for (size_t i = 16; i < ids->size(); i += 16) EXPECT_EQ(ids->substr(i, 16), ids->substr(0, 16));

  // A named file that cannot be opened is an error, with no fallback to the firmware table.
  EXPECT_FALSE(NewHardwareInfo("C:\\no\\such\\table", "")->BoardSerial().has_value());
}

// The firmware's own table, as the system hands it out, parses to a board serial.
TEST(HardwareInfoTest, FirmwareTableParses) {
  auto hw = NewHardwareInfo("", "");
  Result<std::string> serial = hw->BoardSerial();
  // Only a failure to fetch the firmware table skips the test; a fetched table that fails to parse
  // still fails it.
  if (!serial && serial.error().message.find("GetSystemFirmwareTable") != std::string::npos) {
    GTEST_SKIP() << "no SMBIOS firmware table here: " << serial.error().message;
  }
  ASSERT_TRUE(serial.has_value()) << serial.error().message;
}

}  // namespace
}  // namespace tally::platform
