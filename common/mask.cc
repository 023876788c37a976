/*
 * Masks secrets in log text with hand-written scanning. A query is split on '&' and '=', and its
 * names are percent-decoded and matched case-insensitively against a fixed list. JSON is walked
 * byte by byte, and a string counts as a member name only when a colon follows it.
 */
#include "common/mask.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/http_client/encoding.h"

namespace tally {
namespace {

// These names are lower case; IsSecretName compares without case, so TOKEN matches too.
constexpr std::array<std::string_view, 6> kSecretQueryNames = {"token",  "password", "passwd",
                                                               "ticket", "sig",      "signature"};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Index just past the JSON string that starts with the quote at `open`.
size_t SkipString(std::string_view s, size_t open) {
  size_t i = open + 1;
  while (i < s.size()) {
    if (s[i] == '\\') {
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      i += 2;
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

// A query parameter name as the receiving side reads it: "%XX" decoded, '+' a space. A name
// with a bad escape is taken as it stands (the receiving side drops such a pair).
std::string DecodeQueryName(std::string_view name) {
  Result<std::string> decoded = http::Unescape(name, /*plus_is_space=*/true);
  // Example: tok%65n decodes to token and is masked; tok%6 fails to decode, is compared as
  // written, and is not masked.
  return decoded ? *decoded : std::string(name);
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return std::any_of(kSecretQueryNames.begin(), kSecretQueryNames.end(),
                     [&](std::string_view s) { return EqualsIgnoreCase(s, name); });
}

std::string MaskSecret(std::string_view secret) {
  return secret.empty() ? std::string() : std::string(kSecretMask);
}

std::string MaskQuerySecrets(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  size_t start = 0;
  // After a trailing '&', start equals query.size(), so the empty last pair is still visited and
  // copied.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair without '=' is copied whole. A secret keeps its name in its original encoding, and an
    // empty value stays empty through MaskSecret.
    if (eq != std::string_view::npos && IsSecretName(DecodeQueryName(name))) {
      out.append(name);
      out.push_back('=');
      out.append(MaskSecret(pair.substr(eq + 1)));
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

std::string MaskJsonMembers(std::string_view json, std::initializer_list<std::string_view> names) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      out.push_back(json[i++]);
      continue;
    }
    size_t end = SkipString(json, i);
    std::string_view key = json.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
    out.append(json.substr(i, end - i));
    i = end;
    size_t colon = SkipSpace(json, i);
    // A string with no colon after it is a value, and its bytes are already copied as they stand.
    if (colon >= json.size() || json[colon] != ':') continue;  // a value, not a member name
    bool secret = std::find(names.begin(), names.end(), key) != names.end();
    size_t value = SkipSpace(json, colon + 1);
    out.append(json.substr(i, value - i));
    i = value;
    // Only a string value is masked; any other value goes through the main loop unchanged.
    // Example: {"token": "abc"} gives {"token": "******"}, and an empty "" stays "" (value_end ==
    // i + 2).
    if (secret && i < json.size() && json[i] == '"') {
      size_t value_end = SkipString(json, i);
      bool empty = value_end == i + 2;
      out.push_back('"');
      if (!empty) out.append(kSecretMask);
      out.push_back('"');
      i = value_end;
    }
  }
  return out;
}

}  // namespace tally
