#include "common/command_line_words.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLineWords, WindowsRules) {
  struct Case {
    const char* line;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\t\tb  ", {"prog", "a", "b"}},
      // The program's path: quotes protect blanks, backslashes are never escapes.
      {R"("C:\Program Files\app.exe" x)", {R"(C:\Program Files\app.exe)", "x"}},
      {R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
      {R"(/opt/"my app"/run x)", {"/opt/my app/run", "x"}},
      // Quotes group and are dropped, also in the middle of a word.
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "" x)", {"p", "", "x"}},
      {R"(p "unfinished  tail)", {"p", "unfinished  tail"}},
      // Backslashes before a quote: 2n give n and the quote groups, 2n+1 give n and a quote.
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a\\\\" b)", {"p", R"(a\\)", "b"}},
      {R"(p "tok en\"x")", {"p", R"(tok en"x)"}},
      // Backslashes before anything else are literal.
      {R"(p a\b\\c\\\ d)", {"p", R"(a\b\\c\\\)", "d"}},
      {R"(p C:\dir\)", {"p", R"(C:\dir\)"}},
      // "" inside quotes is a literal quote and the quoted part goes on.
      {R"(p "a""b c")", {"p", R"(a"b c)"}},
      {R"(p a"""b c)", {"p", R"(a"b c)"}},
      {R"(p """")", {"p", R"(")"}},
      {R"(p "a\\""b")", {"p", R"(a\"b)"}},
      // Outside quotes "" is an empty quoted part.
      {R"(p a""b)", {"p", "ab"}},
      // Bytes of UTF-8 text pass through.
      {"p \"d\xC3\xA9j\xC3\xA0 vu\"", {"p", "d\xC3\xA9j\xC3\xA0 vu"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandLineWords(c.line), c.words) << c.line;
  }
}

}  // namespace
}  // namespace tally
