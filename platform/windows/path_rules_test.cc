/*
 * Checks the Windows path rules by table: cleaning of separators, "." and "..", joining, parent
 * and base names, folder keys that ignore case, and the drive root added by AsFolderPath.
 */
#include "platform/path_rules.h"

#include <gtest/gtest.h>

namespace tally::platform {
namespace {

TEST(PathRulesTest, CleanPath) {
  // A rooted path drops a ".." that would climb above the root ("C:\\..\\in"), while a relative
  // path keeps leading ".." elements because nothing precedes them.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:/in//box/", "C:\\in\\box"},
      {"C:\\in\\.\\box\\..\\a.zip", "C:\\in\\a.zip"},
      {"C:\\..\\in", "C:\\in"},
      {"..\\..\\in", "..\\..\\in"},
      {"in\\..", "."},
      {"\\\\host\\share\\in\\..\\a", "\\\\host\\share\\a"},
      {"//host/share/", "\\\\host\\share\\"},
      {"C:\\In\\Box", "C:\\In\\Box"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathRulesTest, JoinParentBase) {
  // A later element that starts with a backslash is appended as relative, not taken as a new root.
  EXPECT_EQ(JoinPath({"C:\\t", "a.zip", "\\Windows\\x"}), "C:\\t\\a.zip\\Windows\\x");
  // Each ".." removes one earlier element, here "a.zip" and then "t".
  EXPECT_EQ(JoinPath({"C:\\t", "a.zip", "..\\..\\x"}), "C:\\x");
  EXPECT_EQ(JoinPath({"C:\\t\\", "a.zip", "d/"}), "C:\\t\\a.zip\\d");

  const std::pair<std::string, std::string> parents[] = {
      {"C:\\in\\a.zip", "C:\\in"}, {"C:\\a.zip", "C:\\"}, {"a.zip", "."},
      {"C:\\in\\box\\", "C:\\in\\box"}, {"\\\\host\\share\\a.zip", "\\\\host\\share\\"}};
  for (const auto& [in, want] : parents) EXPECT_EQ(ParentDir(in), want) << in;

  const std::pair<std::string, std::string> bases[] = {
      {"C:\\in\\a.zip", "a.zip"}, {"C:/in/box/", "box"}, {"C:\\", "\\"}, {"", "."},
      {"a.zip", "a.zip"}};
  for (const auto& [in, want] : bases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(PathRulesTest, FolderKeyIgnoresCase) {
  EXPECT_EQ(FolderKey("C:\\In\\Box"), FolderKey("c:\\in\\BOX"));
  // Non-ASCII letters must fold too, not only ASCII.
  EXPECT_EQ(FolderKey("C:\\ÄRGER"), FolderKey("c:\\ärger"));
  EXPECT_EQ(AsFolderPath("D:"), "D:\\");
  EXPECT_EQ(AsFolderPath("D:\\in"), "D:\\in");
}

}  // namespace
}  // namespace tally::platform
