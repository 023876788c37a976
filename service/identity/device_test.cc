/*
 * Tests DeviceIdentity, which turns a board serial and processor identifiers into a 32-digit
 * upper-case hex identifier: the MD5 of the board id, the configured separator and the cpu id,
 * joined in that order. FixedHardware feeds chosen readings or errors. CountingHardware wraps the
 * real file reader and counts board readings. Each test builds a DeviceIdentity over one of them
 * and the fixture's settings. The fixture gives every test its own temporary directory, which
 * holds the log file and a machine-id path that exists only when a test writes it; log lines are
 * read back with their prefix cut off.
 */
#include "service/identity/device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <regex>

#include "common/digest.h"
#include "common/log.h"

namespace tally::identity {
namespace {

namespace fs = std::filesystem;

// Hardware with chosen answers: the real reader cannot report an arbitrary processor.
class FixedHardware : public platform::HardwareInfo {
 public:
  // Both readings default to an empty string, so a test sets only the one it varies; assigning
  // MakeError makes a reading fail.
  Result<std::string> board = std::string();
  Result<std::string> cpu = std::string();
  Result<std::string> BoardSerial() override { return board; }
  Result<std::string> ProcessorIds() override { return cpu; }
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps repeated or concurrent runs from sharing a directory, and with it a
    // log file.
    dir_ = fs::path(::testing::TempDir()) / ("device_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    // The log goes to the test's own file, so LogMessages sees only this test's lines.
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    settings_.device_separator = "-@zqt@-";
    settings_.machine_id_file = (dir_ / "machine-id").string();  // none unless a test writes it
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> LogMessages() {
    std::ifstream in(dir_ / "rpa.log");
    std::vector<std::string> out;
    // Drops everything through the first ": ", leaving the message as the code logged it.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(": ") + 2));
    return out;
  }

  fs::path dir_;
  Settings settings_;
};

TEST_F(DeviceTest, IdentifierFromSerialsWithoutWhiteSpace) {
  FixedHardware hw;
  // Spaces, tabs, CR, LF and form feed are removed everywhere, not just trimmed at the ends, as
  // the expected values below show.
  hw.board = std::string("  To be filled\tby O.E.M.\r\n\f");
  hw.cpu = std::string("BFEBFBFF000906EA BFEBFBFF000906EA\n");
  DeviceIdentity device(hw, settings_);
  EXPECT_EQ(device.GetBaseBoardID(), "TobefilledbyO.E.M.");
  EXPECT_EQ(device.GetCpuId(), "BFEBFBFF000906EABFEBFBFF000906EA");
  // Equals HexUpper(Md5(board id + separator + cpu id)), the formula the table test computes.
  EXPECT_EQ(device.GetDeviceUUID(), "B87D0C4EF4AF2255BCAE316BB6AB773E");

  // Another separator gives another identifier.
  settings_.device_separator = "1234567";
  // The separator is changed on settings_ after the device was built, and the test expects a new
  // identifier, so the device uses the separator as it is at call time.
  EXPECT_NE(device.GetDeviceUUID(), "B87D0C4EF4AF2255BCAE316BB6AB773E");
}

TEST_F(DeviceTest, UnreadableSerialsAreLoggedAndLeaveTheSeparator) {
  FixedHardware hw;
  hw.board = MakeError("open /sys/class/dmi/id/board_serial: Permission denied");
  hw.cpu = MakeError("the processor does not report CPUID leaf 1");
  DeviceIdentity device(hw, settings_);
  // With both readings failed, the board and cpu ids are empty, and the identifier is the digest
  // of the separator alone.
  EXPECT_EQ(device.GetDeviceUUID(), "9EB549F519C8DD7582ED949725C2368F");
  // Each failure is logged once. The processor error gets the "check cpu info failed. " prefix;
  // the board error is logged as returned.
  std::vector<std::string> expected = {
      "open /sys/class/dmi/id/board_serial: Permission denied",
      "check cpu info failed. the processor does not report CPUID leaf 1",
  };
  EXPECT_EQ(LogMessages(), expected);
}

// Containers and many virtual machines report no board serial; the installation's machine
// identifier keeps the identifier (and the database key and tokens made from it) bound to this
// installation instead of to every machine with the same processor.
TEST_F(DeviceTest, MachineIdentifierStandsInForAMissingBoardSerial) {
  const std::string cpu = "BFEBFBFF000906EA";
  const Result<std::string> unreadable =
      MakeError("open /sys/class/dmi/id/board_serial: No such file or directory");
  struct Case {
    const char* name;
    Result<std::string> board;
    std::optional<std::string> machine_id;  // the file's content; none: no file
    std::string board_id;                   // what stands for the board serial
  };
  // The machine identifier is used with its trailing newline removed, and only when the serial is
  // unreadable or blank once white space is dropped. A readable serial wins even when the file
  // exists. With neither (no file, or a file holding only a newline), the board id is empty.
  const Case cases[] = {
      {"readable serial: as before", std::string("SN 0001\n"), "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n",
       "SN0001"},
      {"unreadable serial", unreadable, "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n",
       "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"another installation", unreadable, "99999999999999999999999999999999\n",
       "99999999999999999999999999999999"},
      {"blank serial", std::string(" \n"), "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n",
       "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"neither", unreadable, std::nullopt, ""},
      {"neither, machine-id blank", unreadable, "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps one case's machine-id from leaking into the next; removing a
    // missing file just returns false.
    fs::remove(settings_.machine_id_file);
    if (c.machine_id) std::ofstream(settings_.machine_id_file) << *c.machine_id;
    FixedHardware hw;
    hw.board = c.board;
    hw.cpu = cpu;
    DeviceIdentity device(hw, settings_);
    // Same formula as the first test; for "neither" it is the digest of the separator followed by
    // "BFEBFBFF000906EA".
    const std::string expected = HexUpper(Md5(c.board_id + settings_.device_separator + cpu));
    EXPECT_EQ(device.GetBaseBoardID(), c.board_id);
    EXPECT_EQ(device.GetDeviceUUID(), expected);
    EXPECT_EQ(device.GetDeviceUUID(), expected);  // stable across calls
  }
  // A readable serial gives the identifier existing installations were keyed by.
  FixedHardware hw;
  hw.board = std::string("  To be filled\tby O.E.M.\r\n\f");
  hw.cpu = std::string("BFEBFBFF000906EA BFEBFBFF000906EA\n");
  std::ofstream(settings_.machine_id_file) << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
  // The machine-id file now exists, yet a readable serial still yields the first test's
  // identifier.
  EXPECT_EQ(DeviceIdentity(hw, settings_).GetDeviceUUID(), "B87D0C4EF4AF2255BCAE316BB6AB773E");
  EXPECT_EQ(DeviceIdentity(hw, settings_).GetDeviceUUIDWithoutMachineId(),
            "B87D0C4EF4AF2255BCAE316BB6AB773E");
  // Without a serial, the older form (what databases of such machines are keyed by) is the
  // one the serial-less reading gave before.
  hw.board = MakeError("open /sys/class/dmi/id/board_serial: Permission denied");
  hw.cpu = MakeError("the processor does not report CPUID leaf 1");
  DeviceIdentity serial_less(hw, settings_);
  // Without serials, the machine identifier enters the current form, so it differs from the
  // separator-only digest of the unreadable-serials test. GetDeviceUUIDWithoutMachineId still
  // reproduces that digest.
  EXPECT_NE(serial_less.GetDeviceUUID(), "9EB549F519C8DD7582ED949725C2368F");
  EXPECT_EQ(serial_less.GetDeviceUUIDWithoutMachineId(), "9EB549F519C8DD7582ED949725C2368F");
}

TEST_F(DeviceTest, MissingBoardSerialIsLoggedOnce) {
  std::ofstream(settings_.machine_id_file) << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
  FixedHardware hw;
  hw.board = MakeError("open /sys/class/dmi/id/board_serial: No such file or directory");
  hw.cpu = std::string("BFEBFBFF000906EA");
  DeviceIdentity device(hw, settings_);
  // Five requests on one object must leave a single log line naming the file used in place of the
  // serial.
  for (int request = 0; request < 5; ++request) device.GetDeviceUUID();
  std::vector<std::string> expected = {
      "open /sys/class/dmi/id/board_serial: No such file or directory; using " +
          settings_.machine_id_file + " in its place",
  };
  EXPECT_EQ(LogMessages(), expected);
}

// Real hardware files whose readings are counted.
class CountingHardware : public platform::HardwareInfo {
 public:
  // The wrapped reader is the real one, opened on the test's own files, so file stamps and
  // contents behave as they would on a machine.
  CountingHardware(const fs::path& board, const fs::path& cpuinfo)
      : real_(platform::NewHardwareInfo(board.string(), cpuinfo.string())) {}
  Result<std::string> BoardSerial() override {
    // Only board readings are counted; the test uses this count to see whether the device went
    // back to the files.
    ++readings;
    return real_->BoardSerial();
  }
  Result<std::string> ProcessorIds() override { return real_->ProcessorIds(); }
  // Passed through unchanged, so the device receives the real reader's stamps of the files.
  std::optional<std::vector<std::optional<platform::FileStamp>>> SourceStamps() override {
    return real_->SourceStamps();
  }
  int readings = 0;

 private:
  std::unique_ptr<platform::HardwareInfo> real_;
};

void SetAge(const fs::path& file, std::chrono::seconds age) {
  // Backdates the modification time by `age`. An hour old counts as settled in these tests, and
  // the call itself changes the file's stamp.
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST_F(DeviceTest, SettledHardwareFilesAreReadOnceAndAnyChangeIsSeenAtOnce) {
  fs::path board = dir_ / "board_serial", cpuinfo = dir_ / "cpuinfo";
  std::ofstream(board) << "SN 0001\n";
  std::ofstream(cpuinfo) << "physical id\t: 0\n";
  // Written long ago, as hardware files are.
  SetAge(board, std::chrono::hours(1));
  SetAge(cpuinfo, std::chrono::hours(1));
  CountingHardware hw(board, cpuinfo);
  DeviceIdentity device(hw, settings_);
  const std::string first = device.GetDeviceUUID();

  // A file written just now is read on every call, until it has settled.
  std::ofstream(board, std::ios::trunc) << "SN 0002\n";  // the same length
  // The rewrite keeps the length, so only the contents and the fresh modification time tell the
  // versions apart.
  const int before = hw.readings;
  const std::string second = device.GetDeviceUUID();
  EXPECT_NE(second, first);
  EXPECT_EQ(device.GetDeviceUUID(), second);
  // Two calls, two readings: a freshly written file is read again on every call rather than kept
  // from memory.
  EXPECT_EQ(hw.readings, before + 2);

  // Settled: once more, then from memory while nothing changes.
  SetAge(board, std::chrono::hours(1));
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"board serial rewritten", [&] { std::ofstream(board, std::ios::trunc) << "SN 0003\n"; }},
      {"board serial replaced by another file",
       [&] {
         std::ofstream(dir_ / "next", std::ios::trunc) << "SN 0004\n";
         fs::rename(dir_ / "next", board);
       }},
      {"machine identifier appears", [&] { std::ofstream(settings_.machine_id_file) << "m1\n"; }},
  };
  // The ageing above changed the stamp, so this call reads once more; after it nothing changes
  // until a case applies its change.
  std::string last = device.GetDeviceUUID();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // The baseline is taken after the previous round's last call, which may itself have read again
    // because ageing changed a stamp.
    const int settled = hw.readings;
    EXPECT_EQ(device.GetDeviceUUID(), last);
    EXPECT_EQ(hw.readings, settled) << "read again although nothing changed";
    change.apply();
    const std::string now = device.GetDeviceUUID();
    // Exactly one reading per change, whether the board file was rewritten in place, replaced by a
    // renamed file of the same length, or the machine-id file appeared.
    EXPECT_EQ(hw.readings, settled + 1);
    // A readable serial makes the new machine identifier irrelevant to the result, so only the two
    // board changes must alter it.
    if (std::string(change.what) != "machine identifier appears") EXPECT_NE(now, last);
    for (const auto& file : {board, fs::path(settings_.machine_id_file)}) {
      // Ageing again lets the next round start from settled files; the machine-id file is aged too
      // once it exists.
      if (fs::exists(file)) SetAge(file, std::chrono::hours(1));
    }
    last = device.GetDeviceUUID();
  }
}

TEST_F(DeviceTest, RealHardwareIsReadAgainOnEveryCall) {
  fs::path board = dir_ / "board_serial";
  std::ofstream(board) << "SN 0001\n";
  // The files are left fresh rather than aged, so each call reads them anew.
  std::ofstream(dir_ / "cpuinfo") << "physical id\t: 0\nphysical id\t: 1\n";
  auto hw = platform::NewHardwareInfo(board.string(), (dir_ / "cpuinfo").string());
  DeviceIdentity device(*hw, settings_);
  // The cpu id derived from the two cpuinfo lines has the same 32-hex-digit form as the
  // identifier.
  EXPECT_TRUE(std::regex_match(device.GetCpuId(), std::regex("[0-9A-F]{32}")));
  std::string first = device.GetDeviceUUID();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{32}"))) << first;
  // The same content gives the same identifier even though it is read again.
  EXPECT_EQ(device.GetDeviceUUID(), first);
  std::ofstream(board, std::ios::trunc) << "SN 0002\n";
  EXPECT_NE(device.GetDeviceUUID(), first);
}

}  // namespace
}  // namespace tally::identity
