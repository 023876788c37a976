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
  const fs::path t = fs::temp_directory_path() / ("folder-policy-" + std::to_string(getpid()));
  fs::remove_all(t);
  for (const char* name : {"base/in", "baseball", "system/x", "sy", "ok", "open", "sticky"}) {
    fs::create_directories(t / name);
  }
  fs::permissions(t / "open", fs::perms::all);
  fs::permissions(t / "sticky", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory_symlink("/etc", t / "etc-link");
  fs::create_directory_symlink(t / "base", t / "base-link");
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

}  // namespace
}  // namespace tally::watch
