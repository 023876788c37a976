/*
 * Exercises Preferences against a folder-backed RegistryStore in a fresh temporary directory, with
 * the service log redirected into that directory. Values are planted by writing files straight
 * into the key folders. Each test checks both the returned tuples and the exact log lines, so any
 * change to a failure message, or to when failures are logged, shows up here.
 */
#include "service/preferences/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/log.h"

namespace tally::prefs {
namespace {

namespace fs = std::filesystem;
using platform::RegistryType;

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps repeated or parallel runs from sharing a registry or a log.
    dir_ = fs::path(::testing::TempDir()) / ("prefs_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_ / "registry");
    // The log goes to a file inside the test folder, so LogMessages reads back exactly what the
    // code under test wrote.
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    store_ = platform::NewRegistryStore((dir_ / "registry").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the key through the store, then writes the value file directly. Backslashes in the key
  // path become slashes, so kPelloranKey maps to registry/SOFTWARE/Pelloran, and the file holds a
  // type prefix and its data, such as "dword:1".
  void Value(std::string_view key, const std::string& name, const std::string& line) {
    ASSERT_TRUE(store_->CreateKey(key).has_value());
    fs::path folder = dir_ / "registry";
    std::string k(key);
    for (size_t i = 0; (i = k.find('\\', i)) != std::string::npos;) k[i] = '/';
    std::ofstream(folder / k / name) << line << "\n";
  }

  // The log lines written so far, without their date and source prefix.
  std::vector<std::string> LogMessages() {
    std::ifstream in(dir_ / "rpa.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Cuts at the first ": ", which is taken to end the prefix; a line without that separator is
      // kept whole.
      size_t p = line.find(": ");
      out.push_back(p == std::string::npos ? line : line.substr(p + 2));
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<platform::RegistryStore> store_;
};

TEST_F(PreferencesTest, ReadsTypedValues) {
  Value(kPelloranKey, "tempFolder", "sz:/data/tmp");
  Value(kPelloranKey, "expand", "expand_sz:%TEMP%\\x");
  Value(kTallydAppPathKey, "paused", "dword:1");
  Value(kTallydAppPathKey, "big", "qword:4294967296");
  Preferences prefs(*store_);

  EXPECT_EQ(prefs.GetPreferenceStringValue(kPelloranKey, "tempFolder"),
            std::make_tuple(std::string("/data/tmp"), RegistryType::kString, true));
  EXPECT_EQ(prefs.GetPreferenceStringValue(kPelloranKey, "expand"),
            std::make_tuple(std::string("%TEMP%\\x"), RegistryType::kExpandString, true));
  EXPECT_EQ(prefs.GetPreferenceIntValue(kTallydAppPathKey, "paused"),
            std::make_tuple(uint64_t{1}, RegistryType::kDword, true));
  EXPECT_EQ(prefs.GetPreferenceIntValue(kTallydAppPathKey, "big"),
            std::make_tuple(uint64_t{4294967296}, RegistryType::kQword, true));

  ASSERT_TRUE(prefs.SetPreferenceValueDWord(kTallydAppPathKey, "paused", 0));
  EXPECT_EQ(prefs.GetPreferenceIntValue(kTallydAppPathKey, "paused"),
            std::make_tuple(uint64_t{0}, RegistryType::kDword, true));
  // Successful reads and writes log nothing.
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(PreferencesTest, FailuresAreLoggedAndReportedAsAbsent) {
  Value(kPelloranKey, "paused", "sz:1");
  Value(kPelloranKey, "backupFolder", "dword:3");
  Preferences prefs(*store_);
  const std::string tallyd(kTallydAppPathKey);

  // The App Paths key was never created in this test, so both the read and the write fail when
  // opening it, and the write creates no folder, as the next check confirms.
  EXPECT_EQ(prefs.GetPreferenceIntValue(kTallydAppPathKey, "paused"),
            std::make_tuple(uint64_t{0}, RegistryType::kNone, false));
  EXPECT_FALSE(prefs.SetPreferenceValueDWord(kTallydAppPathKey, "paused", 1));
  EXPECT_FALSE(fs::exists(dir_ / "registry/SOFTWARE/Microsoft"));  // no key was created
  EXPECT_EQ(prefs.GetPreferenceStringValue(kPelloranKey, "missing"),
            std::make_tuple(std::string(), RegistryType::kNone, false));
  // A string where a number is expected counts as absent, and the other way round.
  EXPECT_EQ(prefs.GetPreferenceIntValue(kPelloranKey, "paused"),
            std::make_tuple(uint64_t{0}, RegistryType::kString, false));
  EXPECT_EQ(prefs.GetPreferenceStringValue(kPelloranKey, "backupFolder"),
            std::make_tuple(std::string(), RegistryType::kDword, false));
  // The slash is rejected by the store itself; Preferences only logs the store's message and
  // returns false.
  EXPECT_FALSE(prefs.SetPreferenceValueDWord(kPelloranKey, "bad/name", 1));

  // One line per failing call, in call order. The number reader's messages say "register key"
  // while the string reader's say "register", which tells the two apart.
  std::vector<std::string> expected = {
      "open register key " + tallyd + " failed! error:No such file or directory",
      "open register key " + tallyd + " failed! error:No such file or directory",
      "get register missing values error:No such file or directory",
      "get register key paused values error:unexpected key value type",
      "get register backupFolder values error:unexpected key value type",
      "set register key bad/name values error:invalid registry value name \"bad/name\"",
  };
  EXPECT_EQ(LogMessages(), expected);
}

TEST_F(PreferencesTest, ApplicationPathsFromTheDefaultValues) {
  // The default value is stored as the "(default)" file, which a read with an empty name finds.
  Value(kTallydAppPathKey, "(default)", "sz:/opt/tally/tallyd");
  Preferences prefs(*store_);
  EXPECT_EQ(prefs.GetRpaExecAppPath(),
            std::make_pair(std::string("/opt/tally/tallyd"), std::string()));
  std::vector<std::string> lines = LogMessages();
  // Only the missing velmora key is logged; the tallyd read succeeds silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "open register key " + std::string(kVelmoraAppPathKey) +
                          " failed! error:No such file or directory");

  // Creating the second key after the first call shows that each call opens its keys again.
  Value(kVelmoraAppPathKey, "(default)", "sz:/opt/tally/velmora");
  EXPECT_EQ(prefs.GetRpaExecAppPath(),
            std::make_pair(std::string("/opt/tally/tallyd"), std::string("/opt/tally/velmora")));
}

}  // namespace
}  // namespace tally::prefs
