#include "platform/password_hash.h"

#include <crypt.h>

#include <memory>

namespace tally::platform {

std::string Bcrypt(std::string_view phrase, std::string_view setting) {
  if (setting.size() < 4 || setting.substr(0, 2) != "$2") return {};
  auto data = std::make_unique<crypt_data>();  // large: kept off the stack
  const char* out = crypt_rn(std::string(phrase).c_str(), std::string(setting).c_str(),
                             data.get(), sizeof(crypt_data));
  return out != nullptr && out[0] == '$' ? std::string(out) : std::string();
}

std::string NewBcryptSetting(int cost) {
  if (cost < 4 || cost > 31) return {};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes passed: libxcrypt draws the salt from the system's random source.
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  return setting;
}

}  // namespace tally::platform
