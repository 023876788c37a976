/*
 * Table test of CanonicalWebOrigin: accepted origins paired with their canonical text, and
 * rejected inputs paired with nullopt.
 */
#include "common/web_origin.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

TEST(WebOrigin, CanonicalFormOfWhatABrowserSends) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  };
  // The rejections cover the opaque null origin, other schemes, empty hosts, paths, user
  // information, ports 0 and 65536, an empty port, a trailing dot, a blank, a list of two origins
  // and broken IPv6 brackets.
  const Case cases[] = {
      {"https://www.example.com", "https://www.example.com"},
      {"HTTPS://WWW.Example.COM", "https://www.example.com"},
      {"https://example.com:443", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://example.com:443", "http://example.com:443"},
      {"https://127.0.0.2:8443", "https://127.0.0.2:8443"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"file://", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"https://example.com/path", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://example.com:0", std::nullopt},
      {"https://example.com:65536", std::nullopt},
      {"https://example.com:", std::nullopt},
      {"https://example.com.", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com,https://other.example", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[zz]", std::nullopt},
  };
  // An empty optional compares equal to nullopt, so rejected cases are checked the same way as
  // accepted ones.
  for (const Case& c : cases) EXPECT_EQ(CanonicalWebOrigin(c.text), c.canonical) << c.text;
}

}  // namespace
}  // namespace tally
