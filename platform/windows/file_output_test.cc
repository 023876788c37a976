// Files the service writes: whole-content replacement and extraction output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/extract_output.h"
#include "platform/file_replace.h"
#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix gives each test its own folder under the temp directory.
    dir_ = fs::temp_directory_path() / ("output_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Paths go to the code under test as UTF-8 converted from the wide form, so non-ASCII names keep
  // their characters.
  std::string U8(const fs::path& p) const { return win::Utf8(p.wstring()); }

  fs::path dir_;
};

TEST_F(FileOutputTest, ReplaceLeavesOnlyTheNewContent) {
  const fs::path hosts = dir_ / "hosts";
  // A short CRLF line, 100000 bytes and empty content; after each replacement the file holds
  // exactly that content.
  for (const std::string& content : {std::string("127.0.0.1 a\r\n"), std::string(100000, 'x'),
                                     std::string()}) {
    ASSERT_TRUE(ReplaceFileContent(U8(hosts), content, fs::perms::owner_all).has_value());
    EXPECT_EQ(Read(hosts), content);
  }
  size_t files = 0;
  // Only regular files are counted, so a temporary file left by any of the three writes would
  // raise the count above one.
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file left behind";
  fs::create_directory(dir_ / "folder");
  // A folder at the target path is refused, not replaced.
  EXPECT_FALSE(ReplaceFileContent(U8(dir_ / "folder"), "x", fs::perms::owner_all).has_value());
  // A missing parent folder makes creating the temporary file fail.
  EXPECT_FALSE(ReplaceFileContent(U8(dir_ / "missing" / "f"), "x", fs::perms::owner_all));
}

TEST_F(FileOutputTest, ExtractFilesArePlainFilesInPrivateFolders) {
  const fs::path tmp = dir_ / ".tmp";
  ASSERT_TRUE(MakePrivateFolder(U8(tmp)).has_value());
  // CreateDirectoryW's already-exists error is accepted when the path is a real folder.
  ASSERT_TRUE(MakePrivateFolder(U8(tmp)).has_value()) << "an existing folder is fine";
  std::ofstream(dir_ / "file") << "x";
  // A plain file at the path fails the attribute check.
  EXPECT_FALSE(MakePrivateFolder(U8(dir_ / "file")).has_value());

  const fs::path name = tmp / L"发票 1.pdf";
  // Older content longer than the new one shows the truncation: only "new" may remain.
  std::ofstream(name, std::ios::binary) << "old content that is longer";
  auto f = CreateExtractFile(U8(name), 0644);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  ASSERT_TRUE((*f)->Write("new", 3).has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  EXPECT_EQ(Read(name), "new");
  // A folder path fails, whether at opening or at the attribute check.
  EXPECT_FALSE(CreateExtractFile(U8(tmp), 0644).has_value()) << "a folder is not written";

  ASSERT_TRUE(RemoveFolderTree(U8(tmp)).has_value());
  EXPECT_FALSE(fs::exists(tmp));
  // remove_all on a missing path reports no error, so removing twice succeeds.
  EXPECT_TRUE(RemoveFolderTree(U8(tmp)).has_value()) << "a missing folder is not an error";
}

}  // namespace
}  // namespace tally::platform
