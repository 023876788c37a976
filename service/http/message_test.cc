/*
 * Checks the message helpers by their results alone: query decoding that drops malformed pairs but
 * records the first error, the split and percent-decoding of request targets, FormValue's choice
 * between a form body and the query, and case-insensitive header lookups.
 */
#include "service/http/message.h"

#include <gtest/gtest.h>

namespace tally::httpd {
namespace {

TEST(ParseQueryTest, DecodesPairsAndSkipsBadOnes) {
  std::string error;
  // Six pairs survive: a=1, b, a=2, empty, novalue and A=B. The empty piece between "&&", the pair
  // with "%zz" and the whole "semi=1;x=2" are dropped.
  Values v = ParseQuery("a=1&b=x+y%21&a=2&&empty=&novalue&bad=%zz&semi=1;x=2&%41=B", &error);
  // With a duplicate name, Get gives the first value.
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("novalue"), "");
  EXPECT_TRUE(v.Has("novalue"));
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  EXPECT_EQ(v.Get("A"), "B");
  EXPECT_EQ(v.pairs().size(), 6u);
  EXPECT_EQ(error, "invalid URL escape \"%zz\"");
}

TEST(ParseTargetTest, SplitsAndDecodesThePath) {
  // In a path '+' stays literal and %2F decodes to '/'; an absolute target keeps only its path and
  // query; "*" passes as is; a cut-off or non-hex escape, a relative target or an empty one fails.
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a/b?x=1&y=%20", true, "/a/b", "x=1&y=%20"},
      {"/a%20b+c", true, "/a b+c", ""},
      {"/a?", true, "/a", ""},
      {"/a%2Fb", true, "/a/b", ""},
      {"https://localhost:1/p/q?z", true, "/p/q", "z"},
      {"https://localhost:1", true, "", ""},
      {"*", true, "*", ""},
      {"/bad%4", false, "", ""},
      {"/bad%g0", false, "", ""},
      {"relative", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    // An ASSERT here ends the whole test at the first case whose success differs, not just that
    // case.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
  }
}

TEST(HttpRequestTest, FormValuePrefersTheBodyOverTheQuery) {
  HttpRequest req;
  req.method = "POST";
  req.raw_query = "page=1&size=10&page=9";
  req.headers.Add("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  req.body = "page=3&name=a+b";
  // The body's page=3 wins over both query values; size comes from the query because the body
  // lacks it.
  EXPECT_EQ(req.FormValue("page"), "3");
  EXPECT_EQ(req.FormValue("size"), "10");
  EXPECT_EQ(req.FormValue("name"), "a b");
  EXPECT_EQ(req.FormValue("missing"), "");

  // Bodies of other types, or of methods without a form body, are not forms.
  for (auto [method, type] : {std::pair{"POST", "application/json"}, {"GET", ""}}) {
    req.method = method;
    req.headers.Set("Content-Type", type);
    // A GET keeps reading the query even when its type names a form.
    if (req.method == "GET") req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(req.FormValue("page"), "1") << method;
    EXPECT_EQ(req.FormValue("name"), "") << method;
  }
}

TEST(HeadersTest, MatchesNamesCaseInsensitively) {
  Headers h;
  h.Add("Token", "a");
  h.Add("TOKEN", "b");
  h.Add("Other", "c");
  EXPECT_EQ(h.Get("token"), "a");
  // Values gathers the fields of every casing, in the order they were added.
  EXPECT_EQ(h.Values("toKen"), (std::vector<std::string>{"a", "b"}));
  // Replaces all of them, whatever their casing, with one field.
  h.Set("token", "z");
  EXPECT_EQ(h.Values("Token"), std::vector<std::string>{"z"});
  h.Del("OTHER");
  EXPECT_FALSE(h.Has("other"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace tally::httpd
