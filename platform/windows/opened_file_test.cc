/*
 * Tests OpenedFile and the file stamps against real files in a fresh temporary folder per test.
 * The fixture makes the folder in SetUp and removes it in TearDown. Paths reach the functions
 * under test as UTF-8 text made from the path's wide form, and Read checks contents through a
 * separate stream. The tests show a regular file that is read through its path and by offset, and
 * that can still be renamed while held open. They also show that folders, devices, missing files
 * and symbolic links are refused, and that stamps follow a file's content and identity.
 */
#include "platform/opened_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/file_stamp.h"
#include "win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

class OpenedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the folder name keeps runs that share the temporary folder apart.
    dir_ = fs::temp_directory_path() / ("tally-opened-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code form keeps TearDown from throwing when something in the folder cannot be
    // removed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Goes through the wide form so that non-ASCII names survive the trip to UTF-8.
  std::string U8(const fs::path& p) const { return win::Utf8(p.wstring()); }
  static std::string Read(const std::string& p) {
    // Opens by the wide form so non-ASCII names reach the file, and in binary mode so bytes come
    // back unchanged.
    std::ifstream in(win::Wide(p).c_str(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

TEST_F(OpenedFileTest, ARegularFileIsReadThroughItsPathAndCanStillBeMoved) {
  // A non-ASCII name checks that the UTF-8 path given to OpenRegular reaches the system intact.
  const fs::path file = dir_ / L"发票.zip";
  std::ofstream(file, std::ios::binary) << "archive bytes";
  Result<OpenedFile> opened = OpenedFile::OpenRegular(U8(file));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // "archive bytes" is 7 + 1 + 5 = 13 bytes.
  EXPECT_EQ(opened->size(), 13);
  EXPECT_EQ(Read(opened->ReadPath()), "archive bytes");
  EXPECT_EQ(Read(opened->ReadPath()), "archive bytes");  // each reader starts at the start
  // Read at any offset through the handle itself; short only at the end.
  const struct {
    int64_t offset;
    size_t size;
    std::string want;
  } reads[] = {{0, 7, "archive"}, {8, 100, "bytes"}, {13, 4, ""}, {40, 4, ""}};
  for (const auto& r : reads) {
    std::string buf(r.size, '\0');
    Result<size_t> got = opened->ReadAt(r.offset, buf.data(), buf.size());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(buf.substr(0, *got), r.want) << r.offset;
  }
  // The service moves the archive to its backup folder while it still holds it open.
  fs::create_directory(dir_ / ".backup");
  std::error_code ec;
  // The error_code form turns a refused rename into a test failure instead of an exception, while
  // `opened` still holds the file.
  fs::rename(file, dir_ / ".backup" / "a.zip", ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(OpenedFileTest, AnythingButARegularFileIsRefused) {
  struct Case {
    std::string name;
    std::string path;
    const char* says;
  };
  fs::create_directory(dir_ / "folder");
  const Case cases[] = {
      {"folder", U8(dir_ / "folder"), "is not a regular file"},
      {"device", "\\\\.\\NUL", "is not a regular file"},
      {"missing", U8(dir_ / "missing.zip"), "open "},
  };
  for (const Case& c : cases) {
    Result<OpenedFile> opened = OpenedFile::OpenRegular(c.path);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_NE(opened.error().message.find(c.says), std::string::npos) << opened.error().message;
  }
}

TEST_F(OpenedFileTest, ALinkIsRefusedNotFollowed) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "x";
  // Wine's CreateSymbolicLinkW reports success without making a link.
  if (!::CreateSymbolicLinkW((dir_ / "link.zip").c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      ::GetFileAttributesW((dir_ / "link.zip").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "CreateSymbolicLinkW makes no symbolic link here, so refusing one is "
                    "not tested";
  }
  Result<OpenedFile> link = OpenedFile::OpenRegular(U8(dir_ / "link.zip"));
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().message.find("is a symbolic link"), std::string::npos)
      << link.error().message;
}

TEST_F(OpenedFileTest, StampsChangeWithTheContentAndNameTheFile) {
  const fs::path a = dir_ / "a", b = dir_ / "b";
  std::ofstream(a) << "one";
  std::ofstream(b) << "one";
  auto first = StampOf(U8(a));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 3);
  EXPECT_EQ(StampOf(U8(a)), first) << "unchanged file, same stamp";
  // b has the same content and size as a, so a different `file` shows the stamp tells files apart,
  // not contents.
  EXPECT_NE(StampOf(U8(b))->file, first->file) << "another file";
  // Gives the clock time to move on before the append, so the second stamp is taken at a later
  // moment than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(a, std::ios::app) << "two";
  auto second = StampOf(U8(a));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size, 6);
  // The file was just written, so by these checks it is not settled within an hour but is settled
  // for a zero span.
  EXPECT_FALSE(IsSettled(*second, std::chrono::hours(1)));
  EXPECT_TRUE(IsSettled(*second, std::chrono::milliseconds(0)));
  EXPECT_FALSE(StampOf(U8(dir_ / "missing")).has_value());
}

}  // namespace
}  // namespace tally::platform
