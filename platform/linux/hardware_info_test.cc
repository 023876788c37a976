#include "platform/hardware_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

class HardwareInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("hardware_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Fixture(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }

  fs::path dir_;
};

TEST_F(HardwareInfoTest, BoardSerialIsTheFilesText) {
  auto hw = NewHardwareInfo(Fixture("board_serial", "  To be filled by O.E.M.\n"),
                            Fixture("cpuinfo", "processor\t: 0\n"));
  Result<std::string> serial = hw->BoardSerial();
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ(*serial, "  To be filled by O.E.M.\n");

  auto missing = NewHardwareInfo((dir_ / "none").string(), (dir_ / "none").string());
  EXPECT_FALSE(missing->BoardSerial().has_value());
  EXPECT_FALSE(missing->ProcessorIds().has_value());
}

// The processor signature (CPUID leaf 1, EAX) as the kernel decoded it into /proc/cpuinfo,
// put back together by the processor manuals' layout: stepping in bits 0-3, model in 4-7,
// family in 8-11, extended model in 16-19 (families 6 and up), extended family in 20-27 (family
// 15 and up). The processor type (bits 12-13) is not in the file.
std::optional<uint32_t> SignatureFromCpuinfo(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, unsigned> fields;
  for (std::string line; std::getline(in, line) && !line.empty();) {  // the first processor
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"((cpu family|model|stepping)\s*: (\d+))"))) {
      fields[m[1]] = static_cast<unsigned>(std::stoul(m[2]));
    }
  }
  if (fields.size() != 3) return std::nullopt;
  const unsigned family = fields["cpu family"], model = fields["model"];
  const unsigned base_family = family >= 15 ? 15 : family;
  const unsigned ext_family = family >= 15 ? family - 15 : 0;
  const unsigned ext_model = family >= 6 ? model >> 4 : 0;
  return ext_family << 20 | ext_model << 16 | base_family << 8 | (model & 0xF) << 4 |
         fields["stepping"];
}

TEST_F(HardwareInfoTest, OneProcessorIdentifierPerPhysicalPackage) {
  std::optional<uint32_t> signature = SignatureFromCpuinfo("/proc/cpuinfo");
  ASSERT_TRUE(signature.has_value()) << "/proc/cpuinfo names no family, model and stepping";
  struct Case {
    std::string cpuinfo;
    size_t packages;
  };
  const Case cases[] = {
      {"processor\t: 0\nmodel name\t: X\n", 1},  // no package lines (virtual machines)
      {"processor\t: 0\nphysical id\t: 0\nprocessor\t: 1\nphysical id\t: 0\n", 1},
      {"physical id\t: 0\nphysical id\t: 1\nphysical id\t: 0\nphysical id\t: 1\n", 2},
      {"physical id : 0\nphysical id : 3\nphysical id : 7\n", 3},
  };
  for (const Case& c : cases) {
    auto hw = NewHardwareInfo(Fixture("board", "S"), Fixture("cpuinfo", c.cpuinfo));
    Result<std::string> ids = hw->ProcessorIds();
    ASSERT_TRUE(ids.has_value()) << ids.error().message;
    ASSERT_EQ(ids->size(), 16 * c.packages) << c.cpuinfo;
    ASSERT_TRUE(std::regex_match(ids->substr(0, 16), std::regex("[0-9A-F]{16}"))) << *ids;
    // EDX (feature flags) first, then EAX: the processor's signature, type bits aside.
    const uint32_t eax = static_cast<uint32_t>(std::stoul(ids->substr(8, 8), nullptr, 16));
    EXPECT_EQ(eax & 0x0FFF0FFF, *signature)
        << *ids << " does not end in the signature of /proc/cpuinfo, " << std::hex << *signature;
    for (size_t i = 1; i < c.packages; ++i) EXPECT_EQ(ids->substr(16 * i, 16), ids->substr(0, 16));
  }
}

}  // namespace
}  // namespace tally::platform
