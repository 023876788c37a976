#include "platform/hardware_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST_F(HardwareInfoTest, OneProcessorIdentifierPerPhysicalPackage) {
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
    EXPECT_TRUE(std::regex_match(ids->substr(0, 16), std::regex("[0-9A-F]{16}"))) << *ids;
    for (size_t i = 1; i < c.packages; ++i) EXPECT_EQ(ids->substr(16 * i, 16), ids->substr(0, 16));
  }
}

}  // namespace
}  // namespace tally::platform
