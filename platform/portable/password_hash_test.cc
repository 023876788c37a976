/*
 * Checks both bcrypt paths, EksBcrypt and the platform's Bcrypt, against fixed hashes, against
 * malformed settings, and with fresh settings from NewBcryptSetting. Each vector runs through both
 * functions, so a divergence between them shows as a failed expectation on one. The vectors cover
 * the 72-byte key limit, the normalised last salt character, a whole hash given as the setting,
 * and how $2a$, $2b$ and $2y$ treat bytes with the high bit set.
 */
#include "platform/password_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/portable/eks_bcrypt.h"

namespace tally::platform {
namespace {

// Hashes made by libxcrypt's crypt(3) on Linux. Windows has no crypt: its bcrypt is ours, and
// both must give the same hashes, or a token issued on one system would not verify on another.
struct Vector {
  const char* name;
  // A std::string, so long phrases can be built as std::string(n, 'a').
  std::string phrase;
  const char* setting;
  const char* hash;
};

// The key takes the phrase plus its zero, at most 72 bytes: 71 'a's leave room for the zero, 72
// fill the key, so "tail ignored" after them gives the same hash. The 8-bit phrase hashes alike
// under $2y$ and $2a$, while "\xff\xff\xa3" differs between $2a$ and $2b$ through the
// countermeasure bit.
const Vector kVectors[] = {
    {"empty phrase", "", "$2a$04$abcdefghijklmnopqrstuu",
     "$2a$04$abcdefghijklmnopqrstuubyCG3zY1GIXMyxfivm.ClDiInHzxjiq"},
    {"last salt character normalised", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"a token's phrase at the service's cost",
     "0123456789ABCDEF0123456789abcdef-0123456789abcdef0123456789abcdef",
     "$2a$10$Ro0CUfOqk6cXEKf3dyaM7O",
     "$2a$10$Ro0CUfOqk6cXEKf3dyaM7OAvC91Kb.lG9He7B.9WEpGgfCVxaMjVS"},
    {"71 bytes: the zero still counts", std::string(71, 'a'), "$2b$04$xyzXYZ0123456789./AbCd",
     "$2b$04$xyzXYZ0123456789./AbCOa3h.2SfoMupXvIFLuCmVzulxepZedR2"},
    {"72 bytes", std::string(72, 'a'), "$2b$04$xyzXYZ0123456789./AbCd",
     "$2b$04$xyzXYZ0123456789./AbCODe7ustXOoEJGP.l2srVO/lE28iSu1ZK"},
    {"beyond 72 bytes nothing counts", std::string(72, 'a') + "tail ignored",
     "$2b$04$xyzXYZ0123456789./AbCd",
     "$2b$04$xyzXYZ0123456789./AbCODe7ustXOoEJGP.l2srVO/lE28iSu1ZK"},
    {"a whole hash as the setting", "U*U",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
     "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"8-bit bytes, $2y$", "\xe5\xaf\x86\xe7\xa0\x81\xff\x80", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.",
     "$2y$05$/OK.fbVrR/bpIqNJ5ianF.SYMoH7HtdiU6gWGbnAcKMApavK3qOhK"},
    {"8-bit bytes, $2a$ alike", "\xe5\xaf\x86\xe7\xa0\x81\xff\x80", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.",
     "$2a$05$/OK.fbVrR/bpIqNJ5ianF.SYMoH7HtdiU6gWGbnAcKMApavK3qOhK"},
    {"$2a$'s countermeasure bit", "\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.",
     "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85."},
    {"the same bytes under $2b$", "\xff\xff\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.",
     "$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
};

TEST(PasswordHashTest, OursAndTheSystemsGiveLibxcryptsHashes) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(EksBcrypt(v.phrase, v.setting), v.hash);
    EXPECT_EQ(Bcrypt(v.phrase, v.setting), v.hash);
  }
}

TEST(PasswordHashTest, SettingsThatAreNotBcryptGiveNothing) {
  // Rejected in turn: costs 03 and 32 outside 4..31, a '!' outside the alphabet, a salt cut short,
  // another scheme, a one-digit cost, and the empty string.
  for (const char* setting : {"$2a$03$/OK.fbVrR/bpIqNJ5ianF.", "$2a$32$/OK.fbVrR/bpIqNJ5ianF.",
                              "$2a$05$/OK.fbVrR/bpIqNJ5ian!.", "$2a$05$/OK.fbVrR/bpIq",
                              "$1$saltsalt$", "$2a$5$/OK.fbVrR/bpIqNJ5ianF.x", ""}) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(EksBcrypt("x", setting), "");
    EXPECT_EQ(Bcrypt("x", setting), "");
  }
  // The faulty old variant is libxcrypt's alone.
  EXPECT_EQ(EksBcrypt("x", "$2x$05$/OK.fbVrR/bpIqNJ5ianF."), "");
}

TEST(PasswordHashTest, NewSettingsCarryFreshSaltAndVerify) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // Cost 4 keeps each hash quick. The setting is the 7-character prefix plus 22 salt characters,
    // 29 in all, and the hash adds 31 characters for the 23 digest bytes, 60 in all.
    const std::string setting = NewBcryptSetting(4);
    ASSERT_EQ(setting.size(), 29u) << setting;
    EXPECT_EQ(setting.substr(0, 7), "$2a$04$");
    seen.insert(setting);
    const std::string hash = Bcrypt("phrase", setting);
    ASSERT_EQ(hash.size(), 60u);
    // Passing the full hash back as the setting must reproduce it, which is how a stored hash is
    // verified.
    EXPECT_EQ(Bcrypt("phrase", hash), hash);
    EXPECT_EQ(EksBcrypt("phrase", hash), hash);
    EXPECT_NE(Bcrypt("phrasE", hash), hash);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(NewBcryptSetting(3), "");
  EXPECT_EQ(NewBcryptSetting(32), "");
}

}  // namespace
}  // namespace tally::platform
