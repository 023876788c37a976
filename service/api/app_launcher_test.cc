/*
 * Tests how the launch time stamp is written, how the desktop program's command line is quoted,
 * and where the desktop program is found. The time-stamp tests run under a fixed TZ set by a
 * fixture that restores the caller's zone after each test. The search test builds a folder tree
 * read through a RegistryStore and changes the registered path between calls.
 */
#include "service/api/app_launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/registry_store.h"
#include "service/api/launch_time_stamp.h"

namespace tally::api {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Runs with a fixed zone; the POSIX form needs no zone database.
class LaunchTimeStamp : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ; "CST-8" is the POSIX form for eight hours east of UTC.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    // Restores TZ as it was, or removes it when it was unset, and rereads it.
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LaunchTimeStamp, WritesLocalTimeZoneAndMonotonicReading) {
  // 2024-03-05 14:07:09 +0800
  const system_clock::time_point at = system_clock::from_time_t(1709618829);
  // The fraction is added to a whole second. Trailing zeros of the fraction are dropped, and no
  // fraction means no decimal point. The monotonic reading always has a sign and nine decimals, so
  // 3725123456789 ns gives m=+3725.123456789.
  struct Case {
    nanoseconds fraction;
    nanoseconds since_start;
    const char* want;
  } cases[] = {
      {nanoseconds(0), seconds(12), "2024-03-05 14:07:09 +0800 CST m=+12.000000000"},
      {nanoseconds(500000000), nanoseconds(1), "2024-03-05 14:07:09.5 +0800 CST m=+0.000000001"},
      {nanoseconds(123456789), nanoseconds(3725123456789),
       "2024-03-05 14:07:09.123456789 +0800 CST m=+3725.123456789"},
      {nanoseconds(1000), nanoseconds(-1500000000),
       "2024-03-05 14:07:09.000001 +0800 CST m=-1.500000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLaunchTimeStamp(at + std::chrono::duration_cast<system_clock::duration>(
                                             c.fraction),
                                    c.since_start),
              c.want);
  }
}

TEST_F(LaunchTimeStamp, WritesAZoneWestOfUtcWithItsSign) {
  // "EST5" is five hours west of UTC and is written as -0500.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatLaunchTimeStamp(system_clock::from_time_t(1709618829), seconds(0)),
            "2024-03-05 01:07:09 -0500 EST m=+0.000000000");
}

TEST(LaunchCommandLine, QuotesThePath) {
  // The path is wrapped in double quotes whether or not it holds a space.
  EXPECT_EQ(LaunchCommandLine("/opt/tally/velmora"), R"("/opt/tally/velmora")");
  EXPECT_EQ(LaunchCommandLine("/opt/my tally/velmora"), R"("/opt/my tally/velmora")");
}

// The program beside the service wins; else the App Paths value, made absolute; else none.
TEST(FindDesktopProgram, BesideTheServiceThenTheRegisteredPath) {
  // The process id keeps this folder apart from other runs; it is removed first in case an earlier
  // run left it behind.
  const fs::path root = fs::temp_directory_path() / ("launcher-test-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path base = root / "base";
  const fs::path elsewhere = root / "elsewhere";
  const fs::path registry = root / "registry";
  // register_path writes this key's default value into the file "(default)" in the form
  // "sz:<path>".
  const fs::path key = registry / "SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths/velmora.exe";
  fs::create_directories(base);
  fs::create_directories(elsewhere);
  fs::create_directories(key);
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  auto register_path = [&](const std::string& path) {
    std::ofstream(key / "(default)") << "sz:" << path << "\n";
  };
  std::unique_ptr<platform::RegistryStore> store = platform::NewRegistryStore(registry.string());
  prefs::Preferences prefs(*store);

  EXPECT_EQ(FindDesktopProgram(base.string(), prefs), std::nullopt) << "nothing anywhere";

  touch(elsewhere / "velmora");
  register_path((elsewhere / "velmora").string());
  EXPECT_EQ(FindDesktopProgram(base.string(), prefs), (elsewhere / "velmora").string());

  // A relative registered path is made absolute against the current folder.
  const fs::path cwd = fs::current_path();
  // The current folder is changed for this one case and set back right after, since the relative
  // value is resolved against it.
  fs::current_path(root);
  register_path("elsewhere/velmora");
  EXPECT_EQ(FindDesktopProgram(base.string(), prefs), (root / "elsewhere/velmora").string());
  fs::current_path(cwd);

  register_path((elsewhere / "missing").string());
  EXPECT_EQ(FindDesktopProgram(base.string(), prefs), std::nullopt) << "registered but gone";
  fs::create_directories(base / "velmora.d");
  register_path((base / "velmora.d").string());
  // A registered path naming a folder gives nothing, just like one naming no file.
  EXPECT_EQ(FindDesktopProgram(base.string(), prefs), std::nullopt) << "a folder is no program";

  touch(base / "velmora");
  register_path((elsewhere / "velmora").string());
  // With both present, the file beside the service wins over a valid registration.
  EXPECT_EQ(FindDesktopProgram(base.string(), prefs), (base / "velmora").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tally::api
