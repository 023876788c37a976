#include "common/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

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

}  // namespace
}  // namespace tally
