// bcrypt, the password hash the session tokens are made with. On Linux it is the C library's
// crypt (libxcrypt); on Windows, where no such library is at hand, our own implementation
// (portable/eks_bcrypt.cc), checked against libxcrypt's results.
#pragma once

#include <string>
#include <string_view>

namespace tally::platform {

// The bcrypt hash of `phrase` under `setting`: a salt setting ("$2a$10$" and 22 salt
// characters) or a whole hash, whose first 29 characters are its setting. Empty when the setting
// is not a bcrypt one.
std::string Bcrypt(std::string_view phrase, std::string_view setting);

// A new setting "$2a$<cost>$<salt>" with 16 bytes of salt from the system's random source.
// Empty when no random bytes could be had or `cost` is outside 4..31.
std::string NewBcryptSetting(int cost);

}  // namespace tally::platform
