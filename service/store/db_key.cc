#include "service/store/db_key.h"

#include <fmt/format.h>

#include "common/digest.h"

namespace tally::store {

std::string FillPlaceholders(std::string_view format, std::string_view a, std::string_view b) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (used < 2 && format.substr(i, 2) == "%s") {
      out.append(used == 0 ? a : b);
      ++used;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

std::string DeriveKeyText(std::string_view name, const KeyFormats& formats,
                          const DeviceIdSource& device_id) {
  std::string first = FillPlaceholders(formats.first, name, device_id());
  std::string second = FillPlaceholders(formats.second, device_id(), name);
  return HexLower(Md5(first)) + HexLower(Md5(second));
}

std::string RawKeyPragma(std::string_view key_text) {
  return fmt::format("PRAGMA key = \"x'{}'\";", key_text);
}

std::string RawRekeyPragma(std::string_view key_text) {
  return fmt::format("PRAGMA rekey = \"x'{}'\";", key_text);
}

}  // namespace tally::store
