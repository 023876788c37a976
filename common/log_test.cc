#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace tally {
namespace {

namespace fs = std::filesystem;

// Whatever a message carries (a file name from a watched folder, a peer's path), one call
// writes one line: control characters are escaped instead of ending the line.
TEST(Log, ControlCharactersCannotForgeALine) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("log_" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  ASSERT_TRUE(Log::Get().OpenFile((dir / "rpa.log").string()).has_value());
  struct Case {
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"new file: a.zip\n2026/01/01 00:00:00 main.cc:1: fake line",
       "new file: a.zip\\n2026/01/01 00:00:00 main.cc:1: fake line"},
      {"a\r2026/01/01 fake", "a\\r2026/01/01 fake"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"kept: 发票.zip \\n", "kept: 发票.zip \\n"},  // text and backslashes stay as they are
      {"ends with one line feed\n", "ends with one line feed"},  // the line's own end
      {"ends with two\n\n", "ends with two\\n"},
  };
  for (const Case& c : cases) Log::Get().Write("dir/x\ny.cc", 7, c.message);

  std::ifstream in(dir / "rpa.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string source = " x\\ny.cc:7: ";
    size_t at = line.find(source);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at + source.size()), cases[i].logged);
  }
  fs::remove_all(dir);
}

// Threads write at once, short lines and lines longer than a pipe takes in one write: every
// line arrives whole.
TEST(Log, LinesFromManyThreadsNeverMix) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("log_" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  ASSERT_TRUE(Log::Get().OpenFile((dir / "rpa.log").string()).has_value());
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        size_t size = i % 50 == 0 ? 10000 : 40 + i % 7;
        Log::Get().Write("t.cc", t, std::string(size, static_cast<char>('a' + t)) + "|end");
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::ifstream in(dir / "rpa.log");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    size_t at = line.find(" t.cc:");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    size_t colon = line.find(": ", at);
    ASSERT_NE(colon, std::string::npos);
    int t = std::stoi(line.substr(at + 6, colon - at - 6));
    std::string text = line.substr(colon + 2);
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text.substr(text.size() - 4), "|end");
    EXPECT_EQ(text.find_first_not_of(static_cast<char>('a' + t)), text.size() - 4)
        << line.substr(0, 80);
  }
  EXPECT_EQ(lines, kThreads * kLines);
  fs::remove_all(dir);
}

// The log file is narrowed to its owner, but a log sent to a device keeps the device's mode:
// narrowing /dev/null would lock every other user of the machine out of it.
TEST(Log, OnlyARegularLogFileIsNarrowed) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("log_" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const fs::path file = dir / "rpa.log", device = dir / "null";
  std::ofstream(file) << "older, wider log\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(Log::Get().OpenFile(file.string()).has_value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A node of the null device of our own, so the machine's /dev/null is never at stake.
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot make a device node here (needs root)";
  }
  ::chmod(device.c_str(), 0666);
  ASSERT_TRUE(Log::Get().OpenFile(device.string()).has_value());
  EXPECT_EQ(fs::status(device).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  fs::remove_all(dir);
}

std::vector<std::string> FileLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.rfind(' ') + 1));
  return lines;
}

// A rotation renames the file away and asks for a reopen: lines written in between still land
// in the renamed file, lines after the reopen in a new file at the path (owner only), none is
// lost. A reopen that cannot open the path keeps the lines going where they went.
TEST(Log, ReopenAfterARenameStartsANewFileAndLosesNoLine) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("log_" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const fs::path file = dir / "rpa.log", rotated = dir / "rpa.log.1";
  ASSERT_TRUE(Log::Get().OpenFile(file.string()).has_value());
  Log::Get().Write("r.cc", 1, "before");
  fs::rename(file, rotated);
  Log::Get().Write("r.cc", 2, "between");
  ASSERT_TRUE(Log::Get().Reopen().has_value());
  Log::Get().Write("r.cc", 3, "after");
  EXPECT_EQ(FileLines(rotated), (std::vector<std::string>{"before", "between"}));
  EXPECT_EQ(FileLines(file), (std::vector<std::string>{"after"}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The folder is gone: the reopen fails and says why; lines go on to the open file.
  const fs::path moved = dir.string() + ".moved";
  fs::rename(dir, moved);
  Status reopened = Log::Get().Reopen();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().message.find("No such file or directory"), std::string::npos)
      << reopened.error().message;
  Log::Get().Write("r.cc", 4, "kept");
  EXPECT_EQ(FileLines(moved / "rpa.log"), (std::vector<std::string>{"after", "kept"}));
  fs::remove_all(moved);
}

}  // namespace
}  // namespace tally
