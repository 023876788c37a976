/*
 * Tests the folder-backed registry store against a fresh temporary root in each test: typed values
 * round-trip through their one-line files, hand-written files are parsed or refused, missing and
 * deleted keys fail without being recreated, and malformed key paths and value names never reach
 * outside the root. SetUp creates the root and the store; TearDown removes the whole tree.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps repeated or parallel runs from sharing one root.
    root_ = fs::path(::testing::TempDir()) / ("registry_" + std::to_string(std::random_device()()));
    fs::create_directories(root_);
    store_ = NewRegistryStore(root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Records a failure and returns null when the key cannot be opened, so callers check with
  // ASSERT_NE before use.
  std::unique_ptr<RegistryKey> Open(std::string_view path) {
    auto key = store_->OpenKey(path);
    EXPECT_TRUE(key.has_value()) << path << ": " << (key ? "" : key.error().message);
    return key ? std::move(*key) : nullptr;
  }

  static std::string FileText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  std::unique_ptr<RegistryStore> store_;
};

RegistryValue Value(RegistryType type, uint64_t number, std::string text = "") {
  return RegistryValue{type, number, std::move(text)};
}

TEST_F(RegistryStoreTest, TypedValuesRoundTripThroughOneLineFiles) {
  const std::string key_path =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tallyd.exe";
  ASSERT_TRUE(store_->CreateKey(key_path).has_value());
  auto key = Open(key_path);
  ASSERT_NE(key, nullptr);
  // The same key as a folder chain: each backslash in the key path became one folder level.
  const fs::path folder = root_ / "SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths/tallyd.exe";

  struct Case {
    std::string name;
    RegistryValue value;
    std::string file;
    std::string line;
  };
  // Each case pairs a value with the file name and exact line the store must produce; the unnamed
  // value goes to "(default)", and the largest dword and qword check the range limits.
  const Case cases[] = {
      {"paused", Value(RegistryType::kDword, 4294967295u), "paused", "dword:4294967295\n"},
      {"big", Value(RegistryType::kQword, 18446744073709551615u), "big",
       "qword:18446744073709551615\n"},
      {"", Value(RegistryType::kString, 0, "/opt/tally/bin/tallyd"), "(default)",
       "sz:/opt/tally/bin/tallyd\n"},
      {"tempFolder", Value(RegistryType::kString, 0, "C:\\a: b"), "tempFolder", "sz:C:\\a: b\n"},
      {"empty", Value(RegistryType::kString, 0, ""), "empty", "sz:\n"},
      {"path", Value(RegistryType::kExpandString, 0, "%SystemRoot%\\x"), "path",
       "expand_sz:%SystemRoot%\\x\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(key->Write(c.name, c.value).has_value()) << c.name;
    EXPECT_EQ(FileText(folder / c.file), c.line);
    Result<RegistryValue> back = key->Read(c.name);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->type, c.value.type);
    EXPECT_EQ(back->number, c.value.number);
    EXPECT_EQ(back->text, c.value.text);
  }
  // Replacing a value leaves no temporary file behind.
  ASSERT_TRUE(key->Write("paused", Value(RegistryType::kDword, 0)).has_value());
  EXPECT_EQ(FileText(folder / "paused"), "dword:0\n");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  // One file per case remains: rewriting "paused" replaced its file rather than leaving a
  // temporary one beside it.
  EXPECT_EQ(files, std::size(cases));

  ASSERT_TRUE(key->Remove("paused").has_value());
  EXPECT_FALSE(key->Read("paused").has_value());
  // A second removal fails because the file is already gone.
  EXPECT_FALSE(key->Remove("paused").has_value());
}

TEST_F(RegistryStoreTest, HandWrittenFilesAreReadOrRefused) {
  fs::create_directories(root_ / "SOFTWARE/Pelloran");
  struct Case {
    std::string content;
    bool ok;
    RegistryType type;
  };
  // Only the final line feed is optional; out-of-range, negative, empty, non-numeric, unknown-type
  // and colon-free contents must all fail.
  const Case cases[] = {
      {"dword:1", true, RegistryType::kDword},  // no line feed at the end
      {"sz:two\nlines\n", true, RegistryType::kString},
      {"dword:4294967296\n", false, RegistryType::kNone},
      {"dword:-1\n", false, RegistryType::kNone},
      {"dword:\n", false, RegistryType::kNone},
      {"qword:12x\n", false, RegistryType::kNone},
      {"binary:00ff\n", false, RegistryType::kNone},
      {"no type\n", false, RegistryType::kNone},
      {"", false, RegistryType::kNone},
  };
  auto key = Open("SOFTWARE\\Pelloran");
  ASSERT_NE(key, nullptr);
  for (const Case& c : cases) {
    // Each case overwrites the same file, and the key opened once reads the newest contents.
    std::ofstream(root_ / "SOFTWARE/Pelloran/v", std::ios::trunc) << c.content;
    Result<RegistryValue> v = key->Read("v");
    EXPECT_EQ(v.has_value(), c.ok) << c.content;
    if (v) {
      EXPECT_EQ(v->type, c.type);
    }
  }
  std::ofstream(root_ / "SOFTWARE/Pelloran/v", std::ios::trunc) << "sz:two\nlines\n";
  // Inner line feeds survive; only the last one is stripped.
  EXPECT_EQ(key->Read("v")->text, "two\nlines");
}

TEST_F(RegistryStoreTest, MissingKeysFailToOpenAndAreNeverCreated) {
  // Opening never creates: this key's folder does not exist yet.
  EXPECT_FALSE(store_->OpenKey("SOFTWARE\\Pelloran").has_value());
  ASSERT_TRUE(store_->CreateKey("SOFTWARE\\Pelloran").has_value());
  auto key = Open("SOFTWARE\\Pelloran");
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(key->Read("tempFolder").has_value());

  // The key goes away while open: writes fail and do not bring it back.
  ASSERT_TRUE(store_->DeleteKey("SOFTWARE\\Pelloran").has_value());
  EXPECT_FALSE(key->Write("paused", Value(RegistryType::kDword, 1)).has_value());
  // Write checked for the folder instead of creating it.
  EXPECT_FALSE(fs::exists(root_ / "SOFTWARE/Pelloran"));

  // A file where a key folder should be is not a key.
  std::ofstream(root_ / "SOFTWARE/File") << "x";
  EXPECT_FALSE(store_->OpenKey("SOFTWARE\\File").has_value());

  // A key with sub-keys is not deleted.
  ASSERT_TRUE(store_->CreateKey("A\\B").has_value());
  EXPECT_FALSE(store_->DeleteKey("A").has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "A/B"));
}

TEST_F(RegistryStoreTest, PathsCannotLeaveTheRoot) {
  fs::create_directories(root_ / "SOFTWARE");
  // Each path holds an empty, ".", ".." or slash-bearing element, and all three operations must
  // refuse it.
  for (const char* path :
       {"", "..", "SOFTWARE\\..", "SOFTWARE\\..\\..", ".\\SOFTWARE", "SOFTWARE\\\\Pelloran",
        "SOFTWARE\\", "\\SOFTWARE", "SOFTWARE/..", "../outside"}) {
    EXPECT_FALSE(store_->OpenKey(path).has_value()) << path;
    EXPECT_FALSE(store_->CreateKey(path).has_value()) << path;
    EXPECT_FALSE(store_->DeleteKey(path).has_value()) << path;
  }
  // "../outside" must not have created anything beside the root.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "outside"));
  auto key = Open("SOFTWARE");
  ASSERT_NE(key, nullptr);
  for (const char* name : {"..", ".", "../x", "a/b"}) {
    EXPECT_FALSE(key->Write(name, Value(RegistryType::kDword, 1)).has_value()) << name;
    EXPECT_FALSE(key->Read(name).has_value()) << name;
  }
  EXPECT_TRUE(fs::exists(root_ / "SOFTWARE"));
  // One past the dword maximum, and a value without a type, are refused before any file is
  // written.
  EXPECT_FALSE(key->Write("x", Value(RegistryType::kDword, 1ull << 32)).has_value());
  EXPECT_FALSE(key->Write("x", RegistryValue{}).has_value());
}

}  // namespace
}  // namespace tally::platform
