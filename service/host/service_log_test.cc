/*
 * Checks the process log opened by OpenServiceLog: the line format, appending to an earlier file,
 * whole lines under concurrent writers, the fatal line, owner-only permissions and the error for a
 * path that cannot be opened. Each test gets a fresh directory with a random name under the test
 * temp dir, which TearDown removes. Lines reads rpa.log back one line per entry.
 */
#include "service/host/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "common/fatal_latch.h"
#include "common/log.h"

namespace tally::host {
namespace {

namespace fs = std::filesystem;

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test its own directory.
    dir_ = fs::path(::testing::TempDir()) / ("log_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Lines() {
    std::ifstream in(dir_ / "rpa.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
};

// Date, time, this test's source file and a line number, then the message captured as group 1.
const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d service_log_test\.cc:\d+: (.*))");

TEST_F(ServiceLogTest, AppendsLinesWithDateTimeFileAndLine) {
  std::ofstream(dir_ / "rpa.log") << "earlier line\n";
  ASSERT_TRUE(OpenServiceLog(dir_.string()).has_value());
  TLOG("open register key {} failed! error:{}\n", "K", "E");  // one line feed, not two
  TLOG("{} {}", "Export:", 42);
  std::vector<std::string> lines = Lines();
  // Three lines show the earlier line was kept, so the open appended, and that the first message's
  // own line feed was not doubled.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[1], "open register key K failed! error:E");
  ASSERT_TRUE(std::regex_match(lines[2], m, kLine)) << lines[2];
  EXPECT_EQ(m[1], "Export: 42");
}

TEST_F(ServiceLogTest, LinesStayWholeUnderConcurrency) {
  ASSERT_TRUE(OpenServiceLog(dir_.string()).has_value());
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  // 8 threads times 100 lines makes 800. The 300-character payload makes any interleaving inside a
  // line show up as a regex mismatch.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) TLOG("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("t\\d i\\d+ x{300}"))) << line;
  }
}

TEST_F(ServiceLogTest, FatalLineIsAnOrdinaryLine) {
  ASSERT_TRUE(OpenServiceLog(dir_.string()).has_value());
  WriteFatalLine(MakeError("program corrupt! open server.pem: No such file or directory"));
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The fatal line names fatal_latch.cc as its source, not this test file.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                    R"(fatal_latch\.cc:\d+: program corrupt! )"
                                                    R"(open server\.pem: No such file or directory)")))
      << lines[0];
}

// The log names users, companies and files: other local users may not read it, whatever the
// umask, and a file left readable by an earlier version is narrowed.
TEST_F(ServiceLogTest, LogIsReadableByItsOwnerOnly) {
  // With umask 0, only the log code can narrow the mode, so a restrictive umask cannot make a new
  // file pass.
  const mode_t old_umask = ::umask(0);
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing file" : "new file");
    fs::remove(dir_ / "rpa.log");
    if (existed) {
      std::ofstream(dir_ / "rpa.log") << "earlier line\n";
      // perms::all on the existing file shows that the open narrows it to owner read and write and
      // keeps its earlier line.
      fs::permissions(dir_ / "rpa.log", fs::perms::all);
    }
    ASSERT_TRUE(OpenServiceLog(dir_.string()).has_value());
    TLOG("a line");
    EXPECT_EQ(fs::status(dir_ / "rpa.log").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Lines().size(), existed ? 2u : 1u);
  }
  ::umask(old_umask);
}

TEST_F(ServiceLogTest, UnopenableLogIsGivenBack) {
  // A directory at the file's path makes the open fail.
  fs::create_directories(dir_ / "rpa.log");  // a folder where the file should be
  Status opened = OpenServiceLog(dir_.string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "fail to create rpa.log file!");
}

}  // namespace
}  // namespace tally::host
