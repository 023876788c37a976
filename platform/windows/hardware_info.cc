// Hardware serials without starting a process: the board serial from the firmware's SMBIOS
// table, the processor identifier from CPUID leaf 1 (the text Windows reports as ProcessorId),
// once per physical package.
#include "platform/hardware_info.h"

#include <intrin.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "smbios.h"
#include "win_text.h"

namespace tally::platform {
namespace {

constexpr DWORD kRawSmbiosProvider = ('R' << 24) | ('S' << 16) | ('M' << 8) | 'B';

Result<std::string> FirmwareSmbios() {
  UINT size = ::GetSystemFirmwareTable(kRawSmbiosProvider, 0, nullptr, 0);
  if (size == 0) return win::WinError("GetSystemFirmwareTable RSMB");
  std::string raw(size, '\0');
  UINT got = ::GetSystemFirmwareTable(kRawSmbiosProvider, 0, raw.data(), size);
  if (got == 0 || got > size) return win::WinError("GetSystemFirmwareTable RSMB");
  raw.resize(got);
  return raw;
}

Result<std::string> FileSmbios(const std::string& path) {
  std::ifstream in(win::Wide(path).c_str(), std::ios::binary);
  if (!in) return MakeError("open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<size_t> CountPackages() {
  DWORD size = 0;
  ::GetLogicalProcessorInformationEx(RelationProcessorPackage, nullptr, &size);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return win::WinError("GetLogicalProcessorInformationEx");
  }
  std::vector<char> buf(size);
  auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
  if (!::GetLogicalProcessorInformationEx(RelationProcessorPackage, info, &size)) {
    return win::WinError("GetLogicalProcessorInformationEx");
  }
  size_t packages = 0;
  for (DWORD off = 0; off < size;) {
    auto* rec = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
    if (rec->Relationship == RelationProcessorPackage) ++packages;
    off += rec->Size;
  }
  return packages == 0 ? size_t{1} : packages;
}

std::string CpuidLeaf1() {
  int regs[4] = {};  // EAX, EBX, ECX, EDX
  __cpuid(regs, 1);
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(regs[3]),
                static_cast<unsigned>(regs[0]));
  return text;
}

class WindowsHardwareInfo final : public HardwareInfo {
 public:
  explicit WindowsHardwareInfo(std::string smbios_file) : smbios_file_(std::move(smbios_file)) {}

  Result<std::string> BoardSerial() override {
    Result<std::string> raw = smbios_file_.empty() ? FirmwareSmbios() : FileSmbios(smbios_file_);
    if (!raw) return raw.error();
    return win::BoardSerialFromSmbios(*raw);
  }

  // The firmware's table and the processor do not change while the machine runs; a named table
  // file is the one source that can.
  std::optional<std::vector<std::optional<FileStamp>>> SourceStamps() override {
    std::vector<std::optional<FileStamp>> stamps;
    if (!smbios_file_.empty()) stamps.push_back(StampOf(smbios_file_));
    return stamps;
  }

  Result<std::string> ProcessorIds() override {
    Result<size_t> packages = CountPackages();
    if (!packages) return packages.error();
    // Every package of one machine reports the same leaf: one identifier per package, as the
    // one-line-per-processor listing of Windows has it.
    const std::string id = CpuidLeaf1();
    std::string ids;
    for (size_t n = *packages; n > 0; --n) ids += id;
    return ids;
  }

 private:
  std::string smbios_file_;
};

}  // namespace

std::unique_ptr<HardwareInfo> NewHardwareInfo(const std::string& board_serial_file,
                                              const std::string& /*cpuinfo_file*/) {
  return std::make_unique<WindowsHardwareInfo>(board_serial_file);
}

}  // namespace tally::platform
