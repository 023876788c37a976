/*
 * Reduces an Origin header value to one canonical text by scanning it left to right: the scheme up
 * to ://, then either a bracketed IPv6 literal or a run of host-name characters, then an optional
 * port. Nothing may follow the port.
 */
#include "common/web_origin.h"

#include <cctype>

#include "common/config_lines.h"

namespace tally {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

std::optional<std::string> CanonicalWebOrigin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);

  std::string_view host;
  // The brackets stay in the host; the text inside must be non-empty and contain only hex digits,
  // colons and dots.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : rest.substr(1, close - 1)) {
      if (!IsIpv6Char(c)) return std::nullopt;
    }
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    // The scan stops at the first character outside the host set, so a path, an @ or a comma stays
    // in rest and is rejected below.
    size_t end = 0;
    while (end < rest.size() && IsHostNameChar(rest[end])) ++end;
    host = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (host.empty() || host.front() == '.' || host.back() == '.') return std::nullopt;

  std::string port;
  if (!rest.empty() && rest.front() == ':') {
    // Everything after the colon is read as the port, bounded from 1 to 65535.
    std::optional<int64_t> n = ParseWholeNumber(rest.substr(1), 1, 65535);
    if (!n) return std::nullopt;
    // Example: https with port 443 gets no port suffix, while http with port 443 keeps :443.
    if (!((scheme == "https" && *n == 443) || (scheme == "http" && *n == 80))) {
      port = ":" + std::to_string(*n);
    }
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;
  return scheme + "://" + Lower(host) + port;
}

}  // namespace tally
