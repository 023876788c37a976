/*
 * Tests TokenService against an independent build of the token phrase and libcrypt's crypt_rn, so
 * a token must be plain bcrypt of that phrase to pass. The cases cover fresh salts and every
 * binding (user, device, secret). They also cover malformed and foreign hash texts, the accepted
 * bcrypt versions, a record of verified pairs with capacity 1, and concurrent checks from several
 * threads.
 */
#include "service/identity/token.h"

#include <crypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/digest.h"

namespace tally::identity {
namespace {

// The two device identifiers that the device tests expect.
const std::string kDevice = "B87D0C4EF4AF2255BCAE316BB6AB773E";
const std::string kOtherDevice = "9EB549F519C8DD7582ED949725C2368F";

// The text that a token hashes, built here from its definition so that tokens stay
// compatible with every other maker of them.
std::string Phrase(int64_t user, const std::string& secret, const std::string& device) {
  std::string a = fmt::format("{}-{}#@{}", user, secret, device);
  std::string b = fmt::format("#{}-{}@{}", a, secret, device);
  // Same construction as TokenService's private Phrase: 32 upper-case hex digits, "-", then 32
  // lower-case ones, 65 characters in all.
  return HexUpper(Md5(a)) + "-" + HexLower(Md5(b));
}

std::string Crypt(const std::string& phrase, const std::string& setting) {
  crypt_data data{};
  // Uses the reentrant crypt_rn with a zeroed crypt_data; a null result becomes an empty text,
  // which no check accepts.
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), &data, sizeof data);
  return out != nullptr ? out : "";
}

class TokenTest : public ::testing::Test {
 protected:
  Settings settings_;
};

TEST_F(TokenTest, TokensAreFreshBcryptOfTheBoundPhrase) {
  TokenService tokens(settings_);
  std::string t1 = tokens.CreateTokenString(1001, kDevice);
  std::string t2 = tokens.CreateTokenString(1001, kDevice);
  ASSERT_EQ(t1.size(), 60u);
  EXPECT_EQ(t1.substr(0, 7), "$2a$10$");
  EXPECT_NE(t1, t2);  // a fresh salt each time
  std::string phrase = Phrase(1001, settings_.token_secret, kDevice);
  EXPECT_EQ(phrase.size(), 65u);
  // Given the token as setting, crypt reuses its salt and cost, so getting the token back shows it
  // hashes exactly this phrase.
  EXPECT_EQ(Crypt(phrase, t1), t1);
  EXPECT_TRUE(tokens.CompareTokenString(1001, t1, kDevice));
  EXPECT_TRUE(tokens.CompareTokenString(1001, t2, kDevice));
}

TEST_F(TokenTest, ChecksAcrossUsersDevicesAndSecrets) {
  TokenService tokens(settings_);
  Settings other_secret = settings_;
  other_secret.token_secret = "0123456789abcdefghijkl";
  TokenService other(other_secret);
  // A negative user is formatted with its sign, so -7, 7 and -70 give different phrases.
  const std::string token = tokens.CreateTokenString(-7, kDevice);
  ASSERT_FALSE(token.empty());
  struct Case {
    TokenService* service;
    int64_t user;
    std::string device;
    bool ok;
  };
  // The second identical case is answered from the record. The last one, after the failures, shows
  // that failed checks neither evict nor spoil the remembered pair.
  const Case cases[] = {
      {&tokens, -7, kDevice, true},       {&tokens, -7, kDevice, true},  // again, now remembered
      {&tokens, 7, kDevice, false},       {&tokens, -70, kDevice, false},
      {&tokens, -7, kOtherDevice, false}, {&tokens, -7, "", false},
      {&other, -7, kDevice, false},       {&tokens, -7, kDevice, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.service->CompareTokenString(c.user, token, c.device), c.ok)
        << c.user << " " << c.device;
  }
}

TEST_F(TokenTest, MalformedTokensFail) {
  TokenService tokens(settings_);
  const std::string good = tokens.CreateTokenString(5, kDevice);
  const std::string phrase = Phrase(5, settings_.token_secret, kDevice);
  std::string flipped = good;
  // Flipping between 'a' and 'b' keeps the last character in bcrypt's alphabet, so only the hash
  // mismatch can reject it.
  flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
  std::string low_cost = good;
  // Cost 03 is below the accepted 04, so the shape check rejects it before any hashing.
  low_cost.replace(4, 2, "03");
  const std::string bad_tokens[] = {
      "",
      "token",
      good.substr(0, 59),
      good + "x",
      flipped,
      low_cost,
      "$2a$10$" + std::string(53, '!'),
      // Other hash methods of the same library, even of the right phrase, never pass.
      Crypt(phrase, "$6$saltsalt$"),
      Crypt(phrase, "$1$saltsalt$"),
      Crypt(phrase, "ab"),
  };
  for (const std::string& t : bad_tokens) {
    EXPECT_FALSE(tokens.CompareTokenString(5, t, kDevice)) << t;
  }
  EXPECT_TRUE(tokens.CompareTokenString(5, good, kDevice));
  // A token of the other accepted versions made from the same phrase passes.
  EXPECT_TRUE(
      tokens.CompareTokenString(5, Crypt(phrase, "$2b$04$abcdefghijklmnopqrstuu"), kDevice));
}

TEST_F(TokenTest, RememberedPairsStayBoundedAndExact) {
  // With capacity 1, each newly verified pair pushes out the one before.
  TokenService tokens(settings_, 1);  // room for one pair
  const std::string a = tokens.CreateTokenString(1, kDevice);
  const std::string b = tokens.CreateTokenString(2, kDevice);
  EXPECT_TRUE(tokens.CompareTokenString(1, a, kDevice));
  EXPECT_TRUE(tokens.CompareTokenString(2, b, kDevice));  // pushes out a
  // b evicted a, so this runs bcrypt again and then evicts b.
  EXPECT_TRUE(tokens.CompareTokenString(1, a, kDevice));  // verified again
  EXPECT_FALSE(tokens.CompareTokenString(2, a, kDevice));
  EXPECT_FALSE(tokens.CompareTokenString(1, b, kDevice));

  // Concurrent checks of remembered and unknown pairs.
  std::vector<std::thread> threads;
  // Three threads, two rounds each: the remembered pair is found under the lock, while the other
  // device misses, runs bcrypt, fails and is not remembered.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(tokens.CompareTokenString(1, a, kDevice));
        EXPECT_FALSE(tokens.CompareTokenString(1, a, kOtherDevice));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tally::identity
