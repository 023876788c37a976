#include "platform/path_rules.h"

#include <gtest/gtest.h>

namespace tally::platform {
namespace {

TEST(PathRulesTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//in//box/", "/in/box"},
      {"in/./box/../a.zip", "in/a.zip"},
      {"/../in", "/in"},
      {"../../in", "../../in"},
      {"in/..", "."},
      {"/in/box/..", "/in"},
      {"in\\box\\..", "in\\box\\.."},  // a backslash is part of a name here
      {"/In/Box", "/In/Box"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathRulesTest, JoinParentBase) {
  // An absolute entry name stays below the folder; ".." is resolved by text.
  EXPECT_EQ(JoinPath({"/t", "a.zip", "/etc/passwd"}), "/t/a.zip/etc/passwd");
  EXPECT_EQ(JoinPath({"/t", "a.zip", "../../x"}), "/x");
  EXPECT_EQ(JoinPath({"/t", "a.zip", ""}), "/t/a.zip");
  EXPECT_EQ(JoinPath({"/t/", "a.zip", "d/"}), "/t/a.zip/d");

  const std::pair<std::string, std::string> parents[] = {
      {"/in/a.zip", "/in"}, {"/a.zip", "/"}, {"a.zip", "."}, {"/in/box/", "/in/box"}};
  for (const auto& [in, want] : parents) EXPECT_EQ(ParentDir(in), want) << in;

  const std::pair<std::string, std::string> bases[] = {
      {"/in/a.zip", "a.zip"}, {"/in/box/", "box"}, {"/", "/"}, {"", "."}, {"a.zip", "a.zip"}};
  for (const auto& [in, want] : bases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(PathRulesTest, FolderKeyKeepsCaseOnLinux) {
  // Two folders whose names differ only in case are two folders here.
  EXPECT_EQ(FolderKey("/In/Box"), "/In/Box");
  EXPECT_NE(FolderKey("/In/Box"), FolderKey("/in/box"));
  EXPECT_EQ(AsFolderPath("/in/D:"), "/in/D:");
}

}  // namespace
}  // namespace tally::platform
