/*
 * Exercises the DPAPI secret store in the real LOCALAPPDATA folder, under an application name made
 * unique by a random number and removed in TearDown. One test takes secrets through store, read,
 * overwrite, forget and a second forget, and scans the files on disk for the clear text. The other
 * test copies a sealed file into a second application's folder to show that the entropy keeps the
 * two stores apart.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../win_text.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = "tally-secret-test-" + std::to_string(std::random_device()());
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
    ASSERT_GT(n, 0u);
    dir_ = fs::path(std::wstring(buf, n)) / win::Wide(app_);
    store_ = NewSecretStore(app_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string app_;
  fs::path dir_;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(SecretStoreTest, StoredSealedReadBackAndForgotten) {
  const std::string account = "13800138000";
  const std::string secret = "pa55 wörd\\\"密码";
  // value_or("x") turns an error into a mismatch, so the empty result must come from a successful
  // read.
  EXPECT_EQ(store_->Read(account).value_or("x"), "");  // nothing stored yet
  ASSERT_TRUE(store_->Store(account, secret).has_value());
  ASSERT_TRUE(store_->Store("other", "second").has_value());
  EXPECT_EQ(store_->Read(account).value_or(""), secret);

  // What lies on disk is sealed: the clear text is not in it.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    EXPECT_EQ(bytes.str().find("pa55"), std::string::npos);
    EXPECT_EQ(bytes.str().find("second"), std::string::npos);
  }

  ASSERT_TRUE(store_->Store(account, "new").has_value());
  EXPECT_EQ(store_->Read(account).value_or(""), "new");
  ASSERT_TRUE(store_->Forget(account).has_value());
  EXPECT_EQ(store_->Read(account).value_or("x"), "");
  EXPECT_TRUE(store_->Forget(account).has_value());  // nothing stored is not an error
  EXPECT_EQ(store_->Read("other").value_or(""), "second");
}

// Another application's store cannot unseal what this one stored, even from the same file.
TEST_F(SecretStoreTest, ApplicationsAreKeptApart) {
  ASSERT_TRUE(store_->Store("a", "s3cret").has_value());
  const std::string other_app = app_ + "-other";
  fs::path other_dir = dir_.parent_path() / win::Wide(other_app);
  fs::create_directories(other_dir / "secrets");
  // "61" is the hex of account "a", the name FileOf gives its file.
  fs::copy_file(dir_ / "secrets" / "61", other_dir / "secrets" / "61");
  auto other = NewSecretStore(other_app);
  // The copy holds the same sealed bytes, so the failure comes from the different application name
  // used as entropy.
  EXPECT_FALSE(other->Read("a").has_value());
  fs::remove_all(other_dir);
}

}  // namespace
}  // namespace tally::platform
