#include "platform/portable/eks_bcrypt.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tally::platform {
namespace {

#include "platform/portable/blowfish_pi.inc"

constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct Blowfish {
  uint32_t p[18];
  uint32_t s[4][256];

  uint32_t F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void Encrypt(uint32_t& left, uint32_t& right) const {
    uint32_t l = left ^ p[0];
    uint32_t r = right;
    for (int i = 1; i <= 16; i += 2) {
      r ^= F(l) ^ p[i];
      l ^= F(r) ^ p[i + 1];
    }
    left = r ^ p[17];
    right = l;
  }

  // Mixes `key` into the P-array, then replaces the P-array and the S-boxes by the chain of
  // encryptions, each block first mixed with the next words of `salt` (none: all zero).
  void Expand(const uint32_t key[18], const uint32_t* salt) {
    for (int i = 0; i < 18; ++i) p[i] ^= key[i];
    uint32_t l = 0, r = 0;
    int next = 0;
    auto step = [&](uint32_t& a, uint32_t& b) {
      if (salt != nullptr) {
        l ^= salt[next];
        r ^= salt[next + 1];
        next ^= 2;
      }
      Encrypt(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) step(p[i], p[i + 1]);
    for (auto& box : s) {
      for (int i = 0; i < 256; i += 2) step(box[i], box[i + 1]);
    }
  }
};

int Index64(char c) {
  const char* at = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
  return at == nullptr ? -1 : static_cast<int>(at - kAlphabet);
}

void Encode64(const uint8_t* data, size_t size, std::string& out) {
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t c1 = data[i];
    out.push_back(kAlphabet[c1 >> 2]);
    uint32_t bits = (c1 & 0x03) << 4;
    if (i + 1 >= size) {
      out.push_back(kAlphabet[bits]);
      break;
    }
    const uint32_t c2 = data[i + 1];
    out.push_back(kAlphabet[bits | (c2 >> 4)]);
    bits = (c2 & 0x0f) << 2;
    if (i + 2 >= size) {
      out.push_back(kAlphabet[bits]);
      break;
    }
    const uint32_t c3 = data[i + 2];
    out.push_back(kAlphabet[bits | (c3 >> 6)]);
    out.push_back(kAlphabet[c3 & 0x3f]);
  }
}

// The 16 salt bytes of 22 characters; the last character's low four bits carry nothing.
bool Decode64Salt(std::string_view text, uint8_t out[16]) {
  int values[22];
  for (int i = 0; i < 22; ++i) {
    values[i] = Index64(text[i]);
    if (values[i] < 0) return false;
  }
  int o = 0;
  for (int i = 0; i < 22 && o < 16; i += 4) {
    const int a = values[i], b = values[i + 1];
    out[o++] = static_cast<uint8_t>((a << 2) | (b >> 4));
    if (o == 16) break;
    const int c = values[i + 2];
    out[o++] = static_cast<uint8_t>(((b & 0x0f) << 4) | (c >> 2));
    const int d = values[i + 3];
    out[o++] = static_cast<uint8_t>(((c & 0x03) << 6) | d);
  }
  return true;
}

// `count` big-endian words of `bytes` taken cyclically.
void CyclicWords(const uint8_t* bytes, size_t size, uint32_t* out, int count = 18) {
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t w = 0;
    for (int j = 0; j < 4; ++j) {
      w = (w << 8) | bytes[at];
      at = (at + 1) % size;
    }
    out[i] = w;
  }
}

// The key's 18 words: the phrase up to its first zero, then that zero, repeated (72 bytes at
// most). Gives what $2a$ mixes into the first word besides: libxcrypt's $2a$ sets one bit when
// the phrase holds bytes that the old sign-extension fault would have read alike, so that such
// a phrase cannot match a hash made by the faulty version.
uint32_t KeyWords(std::string_view phrase, bool countermeasure, uint32_t out[18]) {
  phrase = phrase.substr(0, std::min(phrase.find('\0'), phrase.size()));
  size_t at = 0;
  uint32_t sign = 0, diff = 0;
  for (int i = 0; i < 18; ++i) {
    uint32_t right = 0, signed_bytes = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = at < phrase.size() ? phrase[at] : '\0';
      right = (right << 8) | static_cast<unsigned char>(c);
      signed_bytes = (signed_bytes << 8) | static_cast<uint32_t>(static_cast<int32_t>(
                                                static_cast<signed char>(c)));
      if (j != 0) sign |= signed_bytes & 0x80;
      at = at < phrase.size() ? at + 1 : 0;
    }
    diff |= right ^ signed_bytes;
    out[i] = right;
  }
  diff |= diff >> 16;
  diff &= 0xffff;
  diff += 0xffff;  // bit 16 set when any word differed
  sign <<= 9;
  return countermeasure ? sign & ~diff & 0x10000 : 0;
}

}  // namespace

std::string EksBcrypt(std::string_view phrase, std::string_view setting) {
  if (setting.size() < 29 || setting[0] != '$' || setting[1] != '2' || setting[3] != '$' ||
      setting[6] != '$') {
    return {};
  }
  if (setting[2] != 'a' && setting[2] != 'b' && setting[2] != 'y') return {};
  if (setting[4] < '0' || setting[4] > '9' || setting[5] < '0' || setting[5] > '9') return {};
  const int cost = (setting[4] - '0') * 10 + (setting[5] - '0');
  if (cost < 4 || cost > 31) return {};
  uint8_t salt_bytes[16];
  if (!Decode64Salt(setting.substr(7, 22), salt_bytes)) return {};

  uint32_t key[18];
  const uint32_t countermeasure = KeyWords(phrase, setting[2] == 'a', key);
  uint32_t first_key[18];
  std::memcpy(first_key, key, sizeof key);
  first_key[0] ^= countermeasure;
  uint32_t salt[18];
  CyclicWords(salt_bytes, 16, salt);

  auto state = std::make_unique<Blowfish>();
  std::memcpy(state->p, kPiP, sizeof kPiP);
  std::memcpy(state->s, kPiS, sizeof kPiS);
  state->Expand(first_key, salt);
  for (uint64_t round = 0, rounds = uint64_t{1} << cost; round < rounds; ++round) {
    state->Expand(key, nullptr);
    state->Expand(salt, nullptr);
  }

  static constexpr char kText[] = "OrpheanBeholderScryDoubt";
  uint32_t text[6];
  CyclicWords(reinterpret_cast<const uint8_t*>(kText), 24, text, 6);
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 6; j += 2) state->Encrypt(text[j], text[j + 1]);
  }
  uint8_t digest[24];
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(text[i] >> (24 - 8 * j));
  }

  std::string out(setting.substr(0, 7));
  Encode64(salt_bytes, 16, out);  // the salt as it was read: its last character normalised
  Encode64(digest, 23, out);
  return out;
}

std::string BcryptSetting(int cost, const std::array<uint8_t, 16>& salt) {
  std::string out = "$2a$";
  out.push_back(static_cast<char>('0' + cost / 10));
  out.push_back(static_cast<char>('0' + cost % 10));
  out.push_back('$');
  Encode64(salt.data(), salt.size(), out);
  return out;
}

}  // namespace tally::platform
