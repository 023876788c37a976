// Session tokens: bcrypt ($2a$, cost 10, fresh salt) of a text derived from the user number,
// the device identifier and the installation's token secret. Checking a token is bcrypt's
// verification; a pair already verified is remembered (bounded, successes only) so that the
// check that runs on every local API call costs microseconds after the first one.
//
// Thread-safe: the record of verified pairs has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"
#include "common/settings.h"

namespace tally::identity {

class TokenService {
 public:
  // `settings` must outlive this object. `cache_capacity` bounds the remembered pairs.
  explicit TokenService(const Settings& settings, size_t cache_capacity = 4096);

  // A new token for the user on the device; empty (the error logged) when hashing fails.
  std::string CreateTokenString(int64_t user, const std::string& device);

  // True when `token` was made by CreateTokenString for the same user and device; false for
  // anything else, a malformed or empty token included.
  bool CompareTokenString(int64_t user, const std::string& token, const std::string& device);
  // CompareTokenString's verdict when it needs no bcrypt run: true for a pair verified before
  // (and still remembered), false for a token that is no bcrypt text; nothing otherwise.
  std::optional<bool> KnownVerdict(int64_t user, const std::string& token,
                                   const std::string& device);

  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

 private:
  // The 65-character text that bcrypt hashes: "%X-%x" of MD5(A) and MD5(B).
  std::string Phrase(int64_t user, const std::string& device) const;
  // What the record of verified pairs is keyed by.
  std::string PairKey(const std::string& token, const std::string& phrase) const;
  bool Remembered(const std::string& key);
  void Remember(const std::string& key);

  const Settings& settings_;
  const size_t capacity_;
  Mutex mu_;
  // Digests of verified (token, phrase) pairs, most recent first.
  std::list<std::string> order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::list<std::string>::iterator> verified_ GUARDED_BY(mu_);
};

// True for the standard 60-character bcrypt text ("$2a$10$" + 53 characters of bcrypt's
// alphabet; versions 2a, 2b, 2y; cost 04 to 31).
bool IsBcryptText(std::string_view token);

}  // namespace tally::identity
