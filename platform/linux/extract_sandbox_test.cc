#include "platform/extract_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// What the service accepts of the files the sandboxed process reports: a folder it handed over,
// filled with what a process taken over by its archive could leave there.
TEST(SandboxFolderTest, OnlyPlainRegularFilesWithOneLinkBelowTheFolderAreAccepted) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("tally-sandbox-" + std::to_string(rd()));
  const fs::path outside = dir / "outside", folder = dir / "folder";
  fs::create_directories(outside);
  fs::create_directories(folder / "sub");
  std::ofstream(outside / "secret") << "not the archive's";
  std::ofstream(folder / "a.pdf") << "12345";
  std::ofstream(folder / "sub" / "b.xml") << "<b/>";
  std::ofstream(folder / "twice.xml") << "<t/>";
  fs::create_hard_link(folder / "twice.xml", folder / "second.xml");
  fs::create_hard_link(outside / "secret", folder / "hard.xml");
  fs::create_symlink(outside / "secret", folder / "link.xml");
  fs::create_directory_symlink(outside, folder / "linked-folder");
  ASSERT_EQ(::mkfifo((folder / "fifo.xml").c_str(), 0600), 0);

  // The account is this process's own: the folder changes hands without a privilege.
  Result<SandboxFolder> handed =
      SandboxFolder::Open(folder.string(), {::getuid(), ::getgid(), "self"});
  ASSERT_TRUE(handed) << handed.error().message;

  EXPECT_EQ(handed->CheckFile("a.pdf").value(), 5);
  EXPECT_EQ(handed->CheckFile("sub/b.xml").value(), 4);
  for (const char* refused : {"link.xml", "linked-folder/secret", "hard.xml", "second.xml",
                              "fifo.xml", "sub", "missing.pdf", "../outside/secret", "./a.pdf",
                              "sub//b.xml", "", "/etc/passwd"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(handed->CheckFile(refused));
  }
  // A link at the folder's own place is never opened.
  fs::create_directory_symlink(outside, dir / "folder-link");
  EXPECT_FALSE(SandboxFolder::Open((dir / "folder-link").string(), {::getuid(), ::getgid(), "s"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tally::platform
