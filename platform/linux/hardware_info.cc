// Hardware serials without starting a process: the board serial from the DMI file, the
// processor identifier from CPUID leaf 1 (the text Windows reports as ProcessorId), once per
// physical package as counted in the cpuinfo file.
#include "platform/hardware_info.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tally::platform {
namespace {

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return MakeError("open " + path + ": " + std::strerror(errno), errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return MakeError("read " + path + ": " + std::strerror(errno), errno);
  return text.str();
}

// Distinct "physical id" values; a machine whose file lists none has one package.
size_t CountPackages(const std::string& cpuinfo) {
  std::set<std::string> ids;
  std::istringstream lines(cpuinfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("physical id", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string id = line.substr(colon + 1);
    id.erase(0, id.find_first_not_of(" \t"));
    id.erase(id.find_last_not_of(" \t\r") + 1);
    ids.insert(id);
  }
  return ids.empty() ? 1 : ids.size();
}

Result<std::string> CpuidLeaf1() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return MakeError("the processor does not report CPUID leaf 1");
  }
  return fmt::format("{:08X}{:08X}", edx, eax);
#else
  return MakeError("no processor identifier on this architecture");
#endif
}

class LinuxHardwareInfo final : public HardwareInfo {
 public:
  LinuxHardwareInfo(std::string board_serial_file, std::string cpuinfo_file)
      : board_serial_file_(std::move(board_serial_file)), cpuinfo_file_(std::move(cpuinfo_file)) {}

  Result<std::string> BoardSerial() override { return ReadFileText(board_serial_file_); }

  // The processor identifier itself comes from the processor, which does not change while
  // the machine runs; the number of packages from the cpuinfo file.
  std::optional<std::vector<std::optional<FileStamp>>> SourceStamps() override {
    return std::vector<std::optional<FileStamp>>{StampOf(board_serial_file_), StampOf(cpuinfo_file_)};
  }

  Result<std::string> ProcessorIds() override {
    Result<std::string> cpuinfo = ReadFileText(cpuinfo_file_);
    if (!cpuinfo) return cpuinfo.error();
    Result<std::string> id = CpuidLeaf1();
    if (!id) return id.error();
    // Every package of one machine reports the same leaf: repeat it once per package, as
    // the one-line-per-processor listing on Windows does.
    std::string ids;
    for (size_t n = CountPackages(*cpuinfo); n > 0; --n) ids += *id;
    return ids;
  }

 private:
  std::string board_serial_file_;
  std::string cpuinfo_file_;
};

}  // namespace

std::unique_ptr<HardwareInfo> NewHardwareInfo(const std::string& board_serial_file,
                                              const std::string& cpuinfo_file) {
  return std::make_unique<LinuxHardwareInfo>(board_serial_file, cpuinfo_file);
}

}  // namespace tally::platform
