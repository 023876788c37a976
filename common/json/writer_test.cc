/*
 * Tests the writer's exact output bytes. The cases cover string escapes in both modes, U+FFFD
 * replacement byte by byte, double texts that read back through strtod, generic values with sorted
 * keys, records and lists with their commas, payloads built by MakePayload, and PlainJsonText.
 */
#include "common/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/plain_json.h"

namespace tally::json {
namespace {

// Uses a fresh writer for each call, so the result is just the quoted string.
std::string Quoted(std::string_view text, Escape escape = Escape::kHtmlSafe) {
  Writer w(escape);
  w.String(text);
  return w.Take();
}

TEST(WriterStrings, Escapes) {
  struct Case {
    std::string in;
    std::string html_safe;
    std::string plain;
  };
  const Case cases[] = {
      {"a&b", R"("a\u0026b")", R"("a&b")"},
      {"<tag>", R"("\u003ctag\u003e")", R"("<tag>")"},
      {"quote\" back\\", R"("quote\" back\\")", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      // The line and paragraph separators are escaped in both forms.
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"中文 ok \x7f", "\"中文 ok \x7f\"", "\"中文 ok \x7f\""},
      {"😀", "\"😀\"", "\"😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.html_safe) << c.in;
    EXPECT_EQ(Quoted(c.in, Escape::kPlain), c.plain) << c.in;
  }
}

TEST(WriterStrings, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},  // truncated at the end
      {"\xe4\xb8"
       "a",
       R"("\ufffd\ufffda")"},                                 // truncated inside: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe4\xb8\xad", "\"中\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.out);
}

TEST(WriterNumbers, ShortestRoundTripDoubles) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456789.0, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDouble(c.in), c.out) << c.out;
    // Each text must also read back to exactly the same double.
    EXPECT_EQ(std::strtod(FormatDouble(c.in).c_str(), nullptr), c.in) << c.out;
  }
  EXPECT_EQ(FormatDouble(std::nan("")), "null");
  EXPECT_EQ(FormatDouble(INFINITY), "null");
}

TEST(WriterValues, GenericValuesSortKeysAndKeepNumbers) {
  // "Alpha" sorts before "alpha" because 'A' < 'a'. 2.50 comes out as 2.5, the largest uint64
  // stays exact, and 0.0000001 becomes 1e-7.
  nlohmann::json v = nlohmann::json::parse(
      R"({"zeta":1,"Alpha":[true,null,"x<y"],"alpha":{"b":2.50,"a":-3},"big":18446744073709551615,
          "tiny":0.0000001,"huge":1e21})");
  Writer w;
  w.Value(v);
  EXPECT_EQ(
      w.text(),
      R"({"Alpha":[true,null,"x\u003cy"],"alpha":{"a":-3,"b":2.5},"big":18446744073709551615,)"
      R"("huge":1e+21,"tiny":1e-7,"zeta":1})");
}

struct Company {
  int64_t id;
  std::string name;
  void ToJson(Writer& w) const {
    w.BeginObject().Key("company_id").Int(id).Key("name").String(name).EndObject();
  }
};

TEST(WriterRecords, RecordsListsAndSeparators) {
  Writer w;
  w.BeginObject();
  w.Key("one").Record(Company{1, "A&B"});
  w.Key("list").List(std::vector<Company>{{2, "x"}, {3, "y"}});
  w.Key("empty").BeginArray().EndArray();
  // A default Timestamp writes as "0001-01-01T00:00:00Z".
  w.Key("when").Time(Timestamp());
  w.Key("n").Uint(7).Key("ok").Bool(false).Key("none").Null();
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"one":{"company_id":1,"name":"A\u0026B"},)"
                      R"("list":[{"company_id":2,"name":"x"},{"company_id":3,"name":"y"}],)"
                      R"("empty":[],"when":"0001-01-01T00:00:00Z","n":7,"ok":false,"none":null})");
}

TEST(Payloads, MadeFromValuesRecordsAndLists) {
  auto text = [](const Payload& p) {
    Writer w;
    p.WriteTo(w);
    return w.Take();
  };
  EXPECT_FALSE(Payload().present());
  // A JSON null makes an absent payload, not a present null.
  EXPECT_FALSE(MakePayload(nlohmann::json()).present());
  EXPECT_EQ(text(Payload()), "null");
  EXPECT_EQ(text(MakePayload(false)), "false");
  EXPECT_EQ(text(MakePayload(0)), "0");
  EXPECT_EQ(text(MakePayload(std::string())), R"("")");
  EXPECT_EQ(text(MakePayload(Company{9, "c"})), R"({"company_id":9,"name":"c"})");
  EXPECT_EQ(text(MakePayload(std::vector<Company>{{1, "a"}})), R"([{"company_id":1,"name":"a"}])");
  // The generic object is written with its keys sorted.
  EXPECT_EQ(text(MakePayload(nlohmann::json::parse(R"({"b":1,"a":2})"))), R"({"a":2,"b":1})");
}

TEST(PlainJsonTextTest, PlainEscapesAndLineFeed) {
  // Plain mode leaves <, > and & as they are, and the text ends with one line feed.
  Result<std::string> text = PlainJsonText(MakePayload(Company{5, "<a&b>"}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"company_id\":5,\"name\":\"<a&b>\"}\n");

  Result<std::string> scalar = PlainJsonText(MakePayload(0));
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(*scalar, "0\n");

  // An absent payload gives an error rather than "null".
  Result<std::string> absent = PlainJsonText(Payload());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message, "cannot SafeMarshal a nil object to json string");
}

}  // namespace
}  // namespace tally::json
