/*
 * Tests OpenedFile on files in a fresh temp folder. Once opened, a regular file stays readable
 * through ReadPath and ReadAt even after its name is swapped for a link. Links, FIFOs, folders,
 * device nodes and missing names are refused, with a message saying why. The fixture makes a
 * random-named folder before each test and removes it after; Read reads a whole file by path.
 */
#include "platform/opened_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

class OpenedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tally-opened-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

TEST_F(OpenedFileTest, ARegularFileIsReadThroughItsDescriptorWhateverItsEntryBecomes) {
  const fs::path file = dir_ / "a.zip", secret = dir_ / "secret";
  std::ofstream(file) << "archive bytes";
  std::ofstream(secret) << "not for the service";
  Result<OpenedFile> opened = OpenedFile::OpenRegular(file.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // 13 is the length of "archive bytes".
  EXPECT_EQ(opened->size(), 13);

  // The entry is swapped for a link to another file: readers by path still get the file
  // that was opened.
  fs::remove(file);
  fs::create_symlink(secret, file);
  EXPECT_EQ(Read(opened->ReadPath()), "archive bytes");
  // Each open of the /proc path gets its own file offset, so a second whole read also starts at
  // byte 0.
  EXPECT_EQ(Read(opened->ReadPath()), "archive bytes");  // each reader starts at the start
  // Read at any offset through the descriptor itself; short only at the end.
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
}

TEST_F(OpenedFileTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* says;
  };
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "x";
  // The FIFO case would hang if the open waited for a writer. A link to /dev/null is refused as a
  // link before the device is reached, and a missing name gives strerror's text.
  const Case cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); },
       "is a symbolic link"},
      {"link to a folder", [&](const fs::path& p) { fs::create_symlink(dir_, p); },
       "is a symbolic link"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "is a symbolic link"},
      {"missing", [](const fs::path&) {}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's label names its own file, so the cases do not collide in the folder.
    const fs::path p = dir_ / (std::string(c.name) + ".zip");
    c.make(p);
    Result<OpenedFile> opened = OpenedFile::OpenRegular(p.string());
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message.find(c.says), std::string::npos) << opened.error().message;
  }
  // The device node itself, opened directly.
  Result<OpenedFile> null = OpenedFile::OpenRegular("/dev/null");
  ASSERT_FALSE(null.has_value());
  EXPECT_NE(null.error().message.find("is not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace tally::platform
