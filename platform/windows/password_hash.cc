/*
 * Hashes a pass phrase with the portable EksBcrypt code, and makes new bcrypt settings from a cost
 * and a 16-byte salt drawn from the system's preferred random generator.
 */
#include "platform/password_hash.h"

#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include "platform/portable/eks_bcrypt.h"

namespace tally::platform {

std::string Bcrypt(std::string_view phrase, std::string_view setting) {
  return EksBcrypt(phrase, setting);
}

std::string NewBcryptSetting(int cost) {
  // An empty setting is the only failure signal, both for a cost outside 4..31 and for a failed
  // random draw.
  if (cost < 4 || cost > 31) return {};
  std::array<uint8_t, 16> salt{};
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, salt.data(), static_cast<ULONG>(salt.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return {};
  }
  return BcryptSetting(cost, salt);
}

}  // namespace tally::platform
