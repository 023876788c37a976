/*
 * Checks both folder rules with tables of cases. CheckWatchableFolder runs against real folders,
 * links and permission bits made in a temporary directory for this process. CheckFolderBelongsTo
 * runs against made-up folder chains. Each case says whether the folder is allowed and, if not,
 * gives a piece of the expected error message.
 */
#include "service/watch/folder_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tally::watch {
namespace {

namespace fs = std::filesystem;

TEST(FolderPolicyTest, SystemFoldersLinksToThemAndFoldersAnybodyMayWriteInAreRefused) {
  // The process id keeps parallel runs apart, and remove_all first clears anything a failed run
  // left behind.
  const fs::path t = fs::temp_directory_path() / ("folder-policy-" + std::to_string(getpid()));
  fs::remove_all(t);
  // "baseball" and "sy" share a beginning with the refused entries "base/" and "sys*" yet must
  // pass. "base" is compared with a following "/", and "sy" is shorter than "sys".
  for (const char* name : {"base/in", "baseball", "system/x", "sy", "ok", "open", "sticky"}) {
    fs::create_directories(t / name);
  }
  // This gives rwx for everybody without the sticky bit, so the folder is refused; "sticky" below
  // differs only by that bit and is allowed.
  fs::permissions(t / "open", fs::perms::all);
  fs::permissions(t / "sticky", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory_symlink("/etc", t / "etc-link");
  fs::create_directory_symlink(t / "base", t / "base-link");
  // The "/" entry refuses only the root folder itself, so folders under the temporary directory
  // are not caught by it.
  const std::vector<std::string> refused = {"/", "/etc", "/lib*", (t / "base/").string(),
                                            (t / "sys*").string()};
  struct Case {
    fs::path folder;
    bool allowed;
    std::string reason;
  } cases[] = {
      {"/", false, "never watched (/)"},
      {"/etc", false, "never watched (/etc)"},
      {"/etc/ssl", false, "never watched (/etc)"},
      {t / "etc-link", false, "never watched (/etc)"},  // a link leads to what it names
      {t / "base", false, "never watched"},
      {t / "base/in", false, "never watched"},
      {t / "base-link/in", false, "never watched"},
      {t / "system/x", false, "never watched"},
      {t / "open", false, "writable by others without the sticky bit"},
      {t / "baseball", true, ""},
      {t / "sy", true, ""},
      {t / "ok", true, ""},
      {t / "sticky", true, ""},
      {t / "missing", false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    Status s = CheckWatchableFolder(c.folder.string(), refused);
    EXPECT_EQ(s.has_value(), c.allowed);
    if (!c.allowed && !s.has_value()) {
      EXPECT_NE(s.error().message.find(c.reason), std::string::npos) << s.error().message;
    }
  }
  fs::remove_all(t);
}

TEST(FolderPolicyTest, AUserMayHaveWatchedOnlyAFolderOfTheirsOnAWayNobodyElseCanChange) {
  constexpr uint32_t kUser = 1001;
  constexpr uint32_t kOther = 1002;
  struct Folder {
    uint32_t uid;
    bool group_writable = false;
    bool others_writable = false;
    bool sticky = false;
  };
  const Folder root{0};
  const Folder mine{kUser};
  struct Case {
    const char* name;
    std::vector<Folder> chain;  // the folder first, "/" last
    std::string refusal;        // empty: allowed
  } cases[] = {
      {"own folder in own home", {mine, mine, root, root}, ""},
      {"own folder in a root folder", {mine, root, root}, ""},
      {"own folder in /tmp (root's, sticky)", {mine, {0, true, true, true}, root}, ""},
      {"own folder that is group-writable", {{kUser, true}, mine, root}, ""},
      {"own folder below an own group-writable one",
       {mine, {kUser, true}, root},
       "/p1 is writable by its group"},
      {"the other user's folder", {{kOther}, {kOther}, root}, "/p0 belongs to uid 1002"},
      {"a root folder", {root, root}, "/p0 belongs to uid 0"},
      {"own folder in the other user's home",
       {mine, {kOther}, root, root},
       "above it /p1 belongs to uid 1002"},
      {"own folder in a world-writable root folder without sticky bit",
       {mine, {0, false, true}, root},
       "/p1 is writable by others"},
      {"own folder in a group-writable root folder",
       {mine, {0, true}, root},
       "/p1 is writable by its group"},
      {"own folder in the other's sticky world-writable folder",
       {mine, {kOther, true, true, true}, root},
       "/p1 belongs to uid 1002"},
      {"own folder in an own sticky world-writable folder",
       {mine, {kUser, false, true, true}, root},
       "/p1 is writable by others"},
      {"writable root far above",
       {mine, mine, root, {0, false, true}, root},
       "/p3 is writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::FolderFacts> chain;
    for (const Folder& f : c.chain) {
      // Paths are named by position: /p0 is the folder itself and /p1 the one directly above,
      // which the expected messages use.
      chain.push_back({.path = "/p" + std::to_string(chain.size()),
                       .uid = f.uid,
                       .group_writable = f.group_writable,
                       .others_writable = f.others_writable,
                       .sticky = f.sticky});
    }
    Status s = CheckFolderBelongsTo(chain, kUser);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().message.find(c.refusal), std::string::npos) << s.error().message;
    }
  }
  // An empty chain is refused.
  EXPECT_FALSE(CheckFolderBelongsTo({}, kUser));
}

}  // namespace
}  // namespace tally::watch
