// Reading the SMBIOS table as GetSystemFirmwareTable('RSMB') hands it out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tally::platform::win {

// The serial number of the first base board (structure type 2) in `raw`, a RawSMBIOSData
// block: an 8-byte header (calling method, major and minor version, DMI revision, table length)
// and the structure table. A board without a serial string gives empty text; a table without a
// board, or one cut short, is an error.
Result<std::string> BoardSerialFromSmbios(std::string_view raw);

}  // namespace tally::platform::win
