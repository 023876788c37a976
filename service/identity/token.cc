/*
 * Makes and checks session tokens: a token is the bcrypt text, with a fresh salt at cost 10, of a
 * phrase built from the user number, the token secret and the device identifier. Checking first
 * rejects anything not shaped like a bcrypt text, then consults a bounded record of verified
 * pairs, and only on a miss runs bcrypt with the token itself as the setting, comparing the result
 * in constant time. The record is a most-recent-first list plus a map from key to list position,
 * both under mu_. A hit moves its entry to the front, and an insert beyond capacity drops the
 * back.
 */
#include "service/identity/token.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/digest.h"
#include "common/log.h"
#include "common/never_wait.h"
#include "platform/password_hash.h"

namespace tally::identity {
namespace {

constexpr int kCost = 10;

bool IsBcryptAlphabet(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

bool IsBcryptText(std::string_view t) {
  // The layout is "$2V$NN$" followed by 53 characters: version at index 2, cost digits at 4 and 5,
  // so "$2a$10$..." gives cost 10.
  if (t.size() != 60 || t[0] != '$' || t[1] != '2' || t[3] != '$' || t[6] != '$') return false;
  if (t[2] != 'a' && t[2] != 'b' && t[2] != 'y') return false;
  if (t[4] < '0' || t[4] > '9' || t[5] < '0' || t[5] > '9') return false;
  int cost = (t[4] - '0') * 10 + (t[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : t.substr(7)) {
    if (!IsBcryptAlphabet(c)) return false;
  }
  return true;
}

TokenService::TokenService(const Settings& settings, size_t cache_capacity)
    : settings_(settings), capacity_(cache_capacity) {}

std::string TokenService::Phrase(int64_t user, const std::string& device) const {
  const std::string& secret = settings_.token_secret;
  // For user 5, a is "5-<secret>#@<device>" and b wraps a with the secret and device again, so a
  // change in any of the three changes both digests.
  std::string a = fmt::format("{}-{}#@{}", user, secret, device);
  std::string b = fmt::format("#{}-{}@{}", a, secret, device);
  return HexUpper(Md5(a)) + "-" + HexLower(Md5(b));
}

std::string TokenService::CreateTokenString(int64_t user, const std::string& device) {
  const std::string setting = platform::NewBcryptSetting(kCost);
  if (setting.empty()) {
    TLOG("create token failed! error: no bcrypt salt ({})", std::strerror(errno));
    return {};
  }
  TALLY_ASSERT_MAY_WAIT();  // bcrypt: tens of milliseconds of CPU
  std::string token = platform::Bcrypt(Phrase(user, device), setting);
  // Only a complete bcrypt text counts as a token; anything else is logged and yields an empty
  // token.
  if (!IsBcryptText(token)) {
    TLOG("create token failed! error: bcrypt hashing failed ({})", std::strerror(errno));
    return {};
  }
  return token;
}

bool TokenService::CompareTokenString(int64_t user, const std::string& token,
                                      const std::string& device) {
  // Only bcrypt texts are verified: other hash methods of the library never count.
  if (!IsBcryptText(token)) return false;
  std::string phrase = Phrase(user, device);
  std::string key = PairKey(token, phrase);
  if (Remembered(key)) return true;
  TALLY_ASSERT_MAY_WAIT();  // bcrypt: tens of milliseconds of CPU
  // Passing the token as the setting makes bcrypt reuse its version, cost and salt, so a match
  // reproduces the token exactly.
  std::string computed = platform::Bcrypt(phrase, token);
  bool match = computed.size() == token.size() &&
               CRYPTO_memcmp(computed.data(), token.data(), token.size()) == 0;
  // Only successes are remembered; a failing pair runs bcrypt again on every check.
  if (match) Remember(key);
  return match;
}

std::optional<bool> TokenService::KnownVerdict(int64_t user, const std::string& token,
                                               const std::string& device) {
  if (!IsBcryptText(token)) return false;
  // Runs no bcrypt and adds nothing to the record; a hit is only moved to the front.
  if (Remembered(PairKey(token, Phrase(user, device)))) return true;
  return std::nullopt;
}

std::string TokenService::PairKey(const std::string& token, const std::string& phrase) const {
  // The pair's digest, not the pair, is remembered; the length prefix keeps the two parts
  // from running into each other.
  std::array<uint8_t, 32> digest = Sha256(fmt::format("{}:{}{}", token.size(), token, phrase));
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool TokenService::Remembered(const std::string& key) {
  MutexLock lock(&mu_);
  auto it = verified_.find(key);
  if (it == verified_.end()) return false;
  // Moving the hit to the front makes eviction drop the least recently used pair.
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

void TokenService::Remember(const std::string& key) {
  if (capacity_ == 0) return;
  MutexLock lock(&mu_);
  // Two threads can both miss and both verify the same pair; skipping the second insert keeps the
  // list free of duplicates.
  if (verified_.count(key) != 0) return;
  order_.push_front(key);
  verified_.emplace(key, order_.begin());
  // With capacity 1, remembering b after a evicts a, as the token tests show.
  if (verified_.size() > capacity_) {
    verified_.erase(order_.back());
    order_.pop_back();
  }
}

}  // namespace tally::identity
