/*
 * Checks GetFileSum and GetFileSumString against known SHA-256 digests of files written into a
 * per-test temporary directory, and checks the log lines that failures leave. The fixture sends
 * the log to that directory and reads the messages back with their prefix cut off.
 */
#include "service/identity/file_sum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/log.h"

namespace tally::identity {
namespace {

namespace fs = std::filesystem;

class FileSumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("sum_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> LogMessages() {
    std::ifstream in(dir_ / "rpa.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(": ") + 2));
    return out;
  }

  fs::path dir_;
};

TEST_F(FileSumTest, DigestsOfRealFiles) {
  struct Case {
    std::string content;
    std::string hex;
  };
  // The expected values are the standard SHA-256 digests of the empty text, "abc" and a million
  // 'a'; the last spans many 64 KiB reads.
  const Case cases[] = {
      {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      // Larger than one read.
      {std::string(1000000, 'a'),
       "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  for (const Case& c : cases) {
    fs::path p = dir_ / "f";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(GetFileSumString(p.string()), c.hex);
    auto raw = GetFileSum(p.string());
    ASSERT_TRUE(raw.has_value());
    // Compares the first raw byte with the first two hex digits, tying the raw and hex forms
    // together.
    EXPECT_EQ((*raw)[0], std::stoi(c.hex.substr(0, 2), nullptr, 16));
  }
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(FileSumTest, UnreadableFilesHaveNoDigest) {
  const std::string missing = (dir_ / "missing.zip").string();
  EXPECT_FALSE(GetFileSum(missing).has_value());
  EXPECT_EQ(GetFileSumString(missing), "");
  fs::create_directories(dir_ / "folder");
  // A directory opens but cannot be read, so it takes the read-failure path, as the third log line
  // shows.
  EXPECT_EQ(GetFileSumString((dir_ / "folder").string()), "");
  std::vector<std::string> lines = LogMessages();
  // Three lines: the missing file is logged once by each of the two calls, and the folder once.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "failed to open file: " + missing);
  EXPECT_EQ(lines[1], "failed to open file: " + missing);
  EXPECT_EQ(lines[2].rfind("get file sum failed! error: ", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace tally::identity
