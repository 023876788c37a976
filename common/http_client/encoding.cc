/*
 * Escapes and unescapes URL form text and checks header names and values. The tests are byte by
 * byte over fixed ASCII ranges, so results do not depend on the locale. IsTokenChar holds the one
 * header-name character set that CanonicalHeaderKey and ValidHeaderName both use.
 */
#include "common/http_client/encoding.h"

namespace tally::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is an unsigned char, so both indexes stay within 0..15; e.g. '/' (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string EncodeForm(const FormValues& values) {
  std::string out;
  // Each name is escaped once; a name with an empty list writes no pair. "&" goes only between
  // pairs, so a map with no values gives an empty string.
  for (const auto& [name, list] : values) {  // std::map: ascending byte order
    const std::string key = QueryEscape(name);
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out.append(key);
      out.push_back('=');
      out.append(QueryEscape(value));
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // A name with any non-token byte is returned as given, so ValidHeaderName can still refuse it
    // under its own spelling.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a hyphen sets the flag for the next byte, and any other byte clears it: "1abc" keeps
    // its lower-case "a", and "client_version" becomes "Client_version".
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the only control byte let through; CR, LF, NUL and DEL are all refused.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" at the end, i + 2 equals the size and the
      // escape is refused.
      int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // The quoted text is the "%" and up to two bytes after it, fewer at the end of the text.
        std::string_view bad = text.substr(i, 3);
        return MakeError("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits; the loop's ++i then moves past the escape.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tally::http
