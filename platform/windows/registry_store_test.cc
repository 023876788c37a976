/*
 * Tests the registry store against the real registry, under a randomly named key below
 * HKLM\SOFTWARE. SetUp creates that key, and Create adds sub-keys while recording them innermost
 * first. TearDown deletes the recorded keys before the base key, because a key with sub-keys
 * cannot be deleted. The cases cover typed values written and read back, keys that are missing or
 * removed while open, and key paths that the store refuses.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <random>

namespace tally::platform {
namespace {

// Each test works below a key of its own under HKLM\SOFTWARE, removed again afterwards.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent or leftover runs from sharing a key.
    base_ = "SOFTWARE\\TallyTest" + std::to_string(std::random_device()());
    store_ = NewRegistryStore("");
    // ASSERT in SetUp ends the test when the base key cannot be made, so no case runs without it.
    ASSERT_TRUE(store_->CreateKey(base_).has_value());
  }
  void TearDown() override {
    // Statuses are ignored: a test may already have deleted a key, and teardown must still try the
    // rest.
    for (const std::string& k : created_) [[maybe_unused]] Status s = store_->DeleteKey(k);
    [[maybe_unused]] Status s = store_->DeleteKey(base_);
  }
  std::string Create(const std::string& rel) {
    std::string path = base_ + "\\" + rel;
    EXPECT_TRUE(store_->CreateKey(path).has_value()) << path;
    // Inserting at the front means "A\\B", created after "A", is deleted before it.
    created_.insert(created_.begin(), path);  // deleted innermost first
    return path;
  }

  std::string base_;
  std::vector<std::string> created_;
  std::unique_ptr<RegistryStore> store_;
};

RegistryValue Value(RegistryType type, uint64_t number, std::string text = "") {
  return RegistryValue{type, number, std::move(text)};
}

TEST_F(RegistryStoreTest, TypedValuesRoundTrip) {
  const std::string path = Create("App Paths");
  auto key = store_->OpenKey(path);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  struct Case {
    std::string name;
    RegistryValue value;
  };
  // The cases are the largest DWORD and QWORD, the empty name, a text beyond one code page, an
  // empty string, and an expandable string that must come back unexpanded.
  const Case cases[] = {
      {"paused", Value(RegistryType::kDword, 4294967295u)},
      {"big", Value(RegistryType::kQword, 18446744073709551615u)},
      {"", Value(RegistryType::kString, 0, "C:\\Program Files\\Tally\\tallyd.exe")},
      {"tempFolder", Value(RegistryType::kString, 0, "D:\\解压 目录")},  // beyond one code page
      {"empty", Value(RegistryType::kString, 0, "")},
      {"path", Value(RegistryType::kExpandString, 0, "%SystemRoot%\\x")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((*key)->Write(c.name, c.value).has_value()) << c.name;
    Result<RegistryValue> back = (*key)->Read(c.name);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message;
    EXPECT_EQ(back->type, c.value.type) << c.name;
    EXPECT_EQ(back->number, c.value.number) << c.name;
    EXPECT_EQ(back->text, c.value.text) << c.name;
  }
  // Overwriting an existing value replaces it in place.
  ASSERT_TRUE((*key)->Write("paused", Value(RegistryType::kDword, 0)).has_value());
  EXPECT_EQ((*key)->Read("paused")->number, 0u);

  ASSERT_TRUE((*key)->Remove("paused").has_value());
  EXPECT_FALSE((*key)->Read("paused").has_value());
  // Removing a value that is already gone reports an error rather than succeeding.
  EXPECT_FALSE((*key)->Remove("paused").has_value());

  // A DWORD cannot hold more than 32 bits, and a value needs a type.
  EXPECT_FALSE((*key)->Write("x", Value(RegistryType::kDword, 1ull << 32)).has_value());
  EXPECT_FALSE((*key)->Write("x", RegistryValue{}).has_value());
}

TEST_F(RegistryStoreTest, MissingKeysFailToOpenAndAreNeverCreated) {
  // Not created yet, so opening must fail and must not create it.
  const std::string path = base_ + "\\Pelloran";
  EXPECT_FALSE(store_->OpenKey(path).has_value());
  Create("Pelloran");
  auto key = store_->OpenKey(path);
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE((*key)->Read("tempFolder").has_value());

  // The key goes away while open: writes fail and do not bring it back.
  ASSERT_TRUE(store_->DeleteKey(path).has_value());
  // The key is already gone, so TearDown must not delete it again.
  created_.clear();
  EXPECT_FALSE((*key)->Write("paused", Value(RegistryType::kDword, 1)).has_value());
  EXPECT_FALSE(store_->OpenKey(path).has_value());

  // A key with sub-keys is not deleted.
  Create("A");
  Create("A\\B");
  // "A" still has "B" below it, and the check after this one confirms "B" survives the refused
  // delete.
  EXPECT_FALSE(store_->DeleteKey(base_ + "\\A").has_value());
  EXPECT_TRUE(store_->OpenKey(base_ + "\\A\\B").has_value());
}

TEST_F(RegistryStoreTest, MalformedKeyPathsAreRefused) {
  // Each path breaks one rule: empty, a "..", a trailing "..", a leading ".", an empty element
  // from a doubled backslash, a trailing or leading backslash, and a forward slash.
  for (const std::string& path :
       {std::string(""), std::string(".."), base_ + "\\..", std::string(".\\SOFTWARE"),
        std::string("SOFTWARE\\\\TallyTest"), base_ + "\\", std::string("\\SOFTWARE"),
        std::string("SOFTWARE/..")}) {
    EXPECT_FALSE(store_->OpenKey(path).has_value()) << path;
    EXPECT_FALSE(store_->CreateKey(path).has_value()) << path;
    EXPECT_FALSE(store_->DeleteKey(path).has_value()) << path;
  }
  // The well-formed base key still opens, so the refusals above are due to the form of the path
  // alone.
  EXPECT_TRUE(store_->OpenKey(base_).has_value());
}

}  // namespace
}  // namespace tally::platform
