// bcrypt over our own Blowfish (the expensive key schedule of Provos and Mazieres), for systems
// whose C library has no crypt. The same results as libxcrypt's $2a$, $2b$ and $2y$ for every
// phrase: the key is the phrase's bytes with its terminating zero, repeated, at most 72 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tally::platform {

// The hash of `phrase` under `setting` (as Bcrypt in password_hash.h); empty when `setting`
// is not "$2a$", "$2b$" or "$2y$", a two-digit cost of 4..31, "$" and 22 salt characters.
// A phrase is taken up to its first zero byte, as crypt takes a C string.
std::string EksBcrypt(std::string_view phrase, std::string_view setting);

// "$2a$<cost>$" and the 16 `salt` bytes in bcrypt's base-64 alphabet.
std::string BcryptSetting(int cost, const std::array<uint8_t, 16>& salt);

}  // namespace tally::platform
