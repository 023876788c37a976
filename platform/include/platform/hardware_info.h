// Hardware serials that identify this machine. Read from files and the processor itself;
// no process is started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/file_stamp.h"

namespace tally::platform {

class HardwareInfo {
 public:
  virtual ~HardwareInfo() = default;
  // The base board's serial number as the firmware reports it.
  virtual Result<std::string> BoardSerial() = 0;
  // The processor identifier (CPUID leaf 1: EDX then EAX, 16 upper-case hex digits), once per
  // physical package, run together in package order.
  virtual Result<std::string> ProcessorIds() = 0;
  // The stamps of the files both readings come from, in a fixed order (an entry is empty for
  // a file that cannot be examined); nothing when the readings cannot be told unchanged
  // without taking them again.
  virtual std::optional<std::vector<std::optional<FileStamp>>> SourceStamps() {
    return std::nullopt;
  }
};

// Reads the board serial from `board_serial_file` (DMI) and counts physical packages in
// `cpuinfo_file`; both paths are installation settings so tests can change the identity.
// On Windows the serial comes from the firmware's SMBIOS table, or from `board_serial_file`
// when one is named (a raw table as GetSystemFirmwareTable returns it), and the packages are
// the system's count; `cpuinfo_file` is not used.
std::unique_ptr<HardwareInfo> NewHardwareInfo(const std::string& board_serial_file,
                                              const std::string& cpuinfo_file);

}  // namespace tally::platform
