// Web origins ("https://www.example.com", "http://127.0.0.1:8080") as a browser sends them in
// the "Origin" request header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally {

// `text` in the form a browser serializes an origin: "http" or "https", "://", a host name, an
// IPv4 address or a bracketed IPv6 address, and an optional ":port"; scheme and host in lower
// case and the scheme's default port dropped. Nothing for anything else: a path, user
// information, an empty host, the opaque origin "null".
std::optional<std::string> CanonicalWebOrigin(std::string_view text);

}  // namespace tally
