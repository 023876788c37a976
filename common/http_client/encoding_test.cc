/*
 * Checks form encoding, header-name canonicalisation and validity against literal expected texts.
 * It also checks how SetHeaders turns a multi-valued HeaderMap into a request's single-valued
 * headers.
 */
#include "common/http_client/encoding.h"

#include <gtest/gtest.h>

#include "common/http_client/request.h"

namespace tally::http {
namespace {

TEST(EncodingTest, FormEncoding) {
  struct Case {
    FormValues values;
    std::string body;
  };
  // The cases cover empty input, byte-order sorting, repeated and empty values, reserved
  // characters, UTF-8 and control bytes. "empty" still sends "empty=", while "none", with no
  // values, must not appear at all.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"name", {"demo"}}, {"device", {"AB12"}}, {"passwd", {"x"}}},
       "device=AB12&name=demo&passwd=x"},
      // Ascending byte order: upper case before lower case, "_" between them.
      {{{"b", {"1"}}, {"B", {"2"}}, {"_", {"3"}}, {"a_b", {"4"}}, {"a", {"5"}}},
       "B=2&_=3&a=5&a_b=4&b=1"},
      {{{"page", {"1", "2"}}, {"empty", {""}}, {"none", {}}}, "empty=&page=1&page=2"},
      {{{"q", {"a b+c&d=e/f?g%h~i-j.k_l"}}}, "q=a+b%2Bc%26d%3De%2Ff%3Fg%25h~i-j.k_l"},
      {{{"k y", {"\xE4\xB8\xAD\n\x01"}}}, "k+y=%E4%B8%AD%0A%01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeForm(c.values), c.body);
  }
}

TEST(EncodingTest, CanonicalHeaderNames) {
  // "1abc-2def" stays as it is because the digit after the hyphen uses up the upper-case turn; an
  // empty name comes back empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"client_version", "Client_version"},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-TRACE-id", "X-Trace-Id"},
      {"token", "Token"},
      {"-a--b", "-A--B"},
      {"1abc-2def", "1abc-2def"},
      {"bad name", "bad name"},  // not a token: left for the send to refuse
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(EncodingTest, HeaderValidity) {
  EXPECT_TRUE(ValidHeaderName("Client_version"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("a:b"));
  EXPECT_FALSE(ValidHeaderName("a\r\nb"));
  EXPECT_TRUE(ValidHeaderValue(""));
  EXPECT_TRUE(ValidHeaderValue("a b\tc \xE4\xB8\xAD"));
  EXPECT_FALSE(ValidHeaderValue("a\r\nX-Injected: 1"));
  // A NUL in the value must be refused too; the string is built with its length so that the NUL is
  // kept.
  EXPECT_FALSE(ValidHeaderValue(std::string("a\0b", 3)));
}

TEST(EncodingTest, SetHeadersTakesTheFirstValueUnderTheCanonicalName) {
  HttpRequest request;
  // This header must be overwritten by the canonical form of "content-type". "client_version"
  // keeps only "1.1.0", and "nothing", having no value, must not appear.
  request.headers["Content-Type"] = "text/plain";
  SetHeaders(request, {{"client_version", {"1.1.0", "2"}},
                       {"content-type", {"application/json"}},
                       {"nothing", {}}});
  const std::map<std::string, std::string> expected = {{"Client_version", "1.1.0"},
                                                       {"Content-Type", "application/json"}};
  EXPECT_EQ(request.headers, expected);
}

}  // namespace
}  // namespace tally::http
