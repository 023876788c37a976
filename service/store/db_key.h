// The key of an encrypted database file, bound to the file's name and to this machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tally::store {

// Gives the device identifier; asked afresh each time a key is derived.
using DeviceIdSource = std::function<std::string()>;

// The two format texts of the key (installation settings db_key_format_1/2); each holds two
// "%s" placeholders.
struct KeyFormats {
  std::string first;   // filled with the name, then the device identifier
  std::string second;  // filled with the device identifier, then the name
};

// Fills the "%s" placeholders of `format` in order; every other character is kept as it is.
std::string FillPlaceholders(std::string_view format, std::string_view a, std::string_view b);

// 64 lowercase hex digits: MD5 of the first fragment, then MD5 of the second. The device
// identifier is asked once per fragment. The result is a secret: never log or store it.
std::string DeriveKeyText(std::string_view name, const KeyFormats& formats,
                          const DeviceIdSource& device_id);

// The raw-key pragma for a key text: PRAGMA key = "x'<64 hex digits>'";
std::string RawKeyPragma(std::string_view key_text);
// The pragma that re-encrypts an open database under a new key text:
// PRAGMA rekey = "x'<64 hex digits>'";
std::string RawRekeyPragma(std::string_view key_text);

}  // namespace tally::store
