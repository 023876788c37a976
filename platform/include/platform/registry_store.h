// The machine-wide registry of settings and state (HKEY_LOCAL_MACHINE on Windows; a folder
// tree on Linux). Keys are only opened, never created by the service: a missing key fails to
// open, so reads report absence and writes fail, on every platform alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tally::platform {

enum class RegistryType { kNone, kDword, kQword, kString, kExpandString };

struct RegistryValue {
  RegistryType type = RegistryType::kNone;
  uint64_t number = 0;  // kDword, kQword
  std::string text;     // kString, kExpandString (stored form, references not expanded)
};

// One open key. Not shared between threads; close it by destroying it.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // An empty name reads the key's default (unnamed) value. A missing value is an error.
  virtual Result<RegistryValue> Read(std::string_view name) = 0;
  virtual Status Write(std::string_view name, const RegistryValue& value) = 0;
  virtual Status Remove(std::string_view name) = 0;
};

// Thread-safe: every call opens its own key.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // `path` uses backslashes as on Windows ("SOFTWARE\\Pelloran"). Fails when the key is missing.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path) = 0;
  // Installation steps and tests create keys; the service never does.
  virtual Status CreateKey(std::string_view path) = 0;
  virtual Status DeleteKey(std::string_view path) = 0;
};

// The Linux store rooted at `root` (one folder per key, one file per value).
std::unique_ptr<RegistryStore> NewRegistryStore(const std::string& root);

}  // namespace tally::platform
