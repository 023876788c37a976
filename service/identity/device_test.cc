#include "service/identity/device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "common/log.h"

namespace tally::identity {
namespace {

namespace fs = std::filesystem;

// Hardware with chosen answers: the real reader cannot report an arbitrary processor.
class FixedHardware : public platform::HardwareInfo {
 public:
  Result<std::string> board = std::string();
  Result<std::string> cpu = std::string();
  Result<std::string> BoardSerial() override { return board; }
  Result<std::string> ProcessorIds() override { return cpu; }
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("device_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    settings_.device_separator = "-@zqt@-";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> LogMessages() {
    std::ifstream in(dir_ / "rpa.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(": ") + 2));
    return out;
  }

  fs::path dir_;
  Settings settings_;
};

TEST_F(DeviceTest, IdentifierFromSerialsWithoutWhiteSpace) {
  FixedHardware hw;
  hw.board = std::string("  To be filled\tby O.E.M.\r\n\f");
  hw.cpu = std::string("BFEBFBFF000906EA BFEBFBFF000906EA\n");
  DeviceIdentity device(hw, settings_);
  EXPECT_EQ(device.GetBaseBoardID(), "TobefilledbyO.E.M.");
  EXPECT_EQ(device.GetCpuId(), "BFEBFBFF000906EABFEBFBFF000906EA");
  EXPECT_EQ(device.GetDeviceUUID(), "B87D0C4EF4AF2255BCAE316BB6AB773E");

  // Another separator gives another identifier.
  settings_.device_separator = "1234567";
  EXPECT_NE(device.GetDeviceUUID(), "B87D0C4EF4AF2255BCAE316BB6AB773E");
}

TEST_F(DeviceTest, UnreadableSerialsAreLoggedAndLeaveTheSeparator) {
  FixedHardware hw;
  hw.board = MakeError("open /sys/class/dmi/id/board_serial: Permission denied");
  hw.cpu = MakeError("the processor does not report CPUID leaf 1");
  DeviceIdentity device(hw, settings_);
  EXPECT_EQ(device.GetDeviceUUID(), "9EB549F519C8DD7582ED949725C2368F");
  std::vector<std::string> expected = {
      "open /sys/class/dmi/id/board_serial: Permission denied",
      "check cpu info failed. the processor does not report CPUID leaf 1",
  };
  EXPECT_EQ(LogMessages(), expected);
}

TEST_F(DeviceTest, RealHardwareIsReadAgainOnEveryCall) {
  fs::path board = dir_ / "board_serial";
  std::ofstream(board) << "SN 0001\n";
  std::ofstream(dir_ / "cpuinfo") << "physical id\t: 0\nphysical id\t: 1\n";
  auto hw = platform::NewHardwareInfo(board.string(), (dir_ / "cpuinfo").string());
  DeviceIdentity device(*hw, settings_);
  EXPECT_TRUE(std::regex_match(device.GetCpuId(), std::regex("[0-9A-F]{32}")));
  std::string first = device.GetDeviceUUID();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{32}"))) << first;
  EXPECT_EQ(device.GetDeviceUUID(), first);
  std::ofstream(board, std::ios::trunc) << "SN 0002\n";
  EXPECT_NE(device.GetDeviceUUID(), first);
}

}  // namespace
}  // namespace tally::identity
