// Shared pieces of the store's tests: a temp folder per test, a store on a real SQLCipher file
// with a fixed device identifier, and a capture of the service log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/log.h"
#include "service/store/schema.h"
#include "service/store/store.h"

namespace tally::store::testing {

inline constexpr char kDevice[] = "0123456789ABCDEF0123456789ABCDEF";

inline KeyFormats TestFormats() { return KeyFormats{"tl@%s|%s!kq", "%s*zq*%s~"}; }

// A fresh folder under the system's temp folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tally-store-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sends the service log to a file of the test's own and reads back what was written since.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& dir) : path_(dir / "rpa.log") {
    EXPECT_TRUE(Log::Get().OpenFile(path_.string()).has_value());
  }
  std::string Text() const { return ReadFile(path_); }
  bool Has(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

 private:
  std::filesystem::path path_;
};

// A store whose device identifier is fixed, opened on "rspa.dat" in a temp folder.
class StoreTest : public ::testing::Test {
 public:
  static Store NewStore(std::string device = kDevice) {
    return Store(TestFormats(), [device] { return device; });
  }

 protected:
  StoreTest() : log_(dir_.path()) {}

  std::string DbPath() const { return (dir_.path() / "rspa.dat").string(); }

  void SetUp() override { ASSERT_TRUE(store_.CreateLocalUserDB(DbPath()).has_value()); }

  // Runs SQL on the shared handle (fixtures and fault injection).
  void Exec(const std::string& sql) {
    Status s = store_.SharedHandle()->Exec(sql);
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }

  TempDir dir_;
  LogCapture log_;
  Store store_ = NewStore();
};

}  // namespace tally::store::testing
