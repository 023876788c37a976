// Typed access to the few registry values that carry the service's settings and state. Each
// call opens the key, does one operation and closes it again, so calls may come from any task.
// Keys are never created: a missing key makes reads report absence and writes fail. Every
// failure is logged here, in the service log, and reported as ok = false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/registry_store.h"

namespace tally::prefs {

// Key paths, relative to the machine's root key. On Linux the registry is a folder tree
// (platform::RegistryStore) and these keep their Windows names; "tallyd.exe" and
// "velmora.exe" name the programs' keys there, not files.
inline constexpr std::string_view kTallydAppPathKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tallyd.exe";
inline constexpr std::string_view kVelmoraAppPathKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\velmora.exe";
inline constexpr std::string_view kPelloranKey = "SOFTWARE\\Pelloran";

class Preferences {
 public:
  // `store` must outlive this object.
  explicit Preferences(platform::RegistryStore& store);

  // (text, type, ok): a string or expandable-string value as stored (references are not
  // expanded). An empty `name` reads the key's default value. ok is false and the text empty
  // when the key cannot be opened or the value is missing or of another type (the type is
  // then the value's actual type, or kNone).
  std::tuple<std::string, platform::RegistryType, bool> GetPreferenceStringValue(
      std::string_view key, std::string_view name);

  // (number, type, ok): a DWORD or QWORD value; 0 and ok false otherwise.
  std::tuple<uint64_t, platform::RegistryType, bool> GetPreferenceIntValue(std::string_view key,
                                                                           std::string_view name);

  // Writes a DWORD; false on any failure (including a missing key).
  bool SetPreferenceValueDWord(std::string_view key, std::string_view name, uint32_t value);

  // The default values of the App Paths keys of tallyd.exe and velmora.exe; each empty when
  // it cannot be read.
  std::pair<std::string, std::string> GetRpaExecAppPath();

 private:
  platform::RegistryStore& store_;
};

}  // namespace tally::prefs
