/*
 * Splits a command line with a single left-to-right index. The first word is read by a simple loop
 * in which quotes only toggle grouping and backslashes are kept. Every later word is read by a
 * loop that also resolves backslash runs before quotes and doubled quotes inside quotes. The
 * quoted flag starts false for each word.
 */
#include "common/command_line_words.h"

namespace tally {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> CommandLineWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return words;

  // The program's path: quotes only protect blanks.
  std::string word;
  bool quoted = false;
  for (; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      word.push_back(line[i]);
    }
  }
  words.push_back(std::move(word));

  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return words;
    word.clear();
    quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t run = 0;
        while (i < line.size() && line[i] == '\\') ++run, ++i;
        if (i < line.size() && line[i] == '"') {
          // For example, a run of 2 before a quote gives one backslash and leaves the quote to
          // toggle grouping. A run of 3 gives one backslash plus a literal quote.
          word.append(run / 2, '\\');
          if (run % 2 == 1) {
            word.push_back('"');
            ++i;
          }
          // An even run leaves the quote to group on the next turn.
        } else {
          word.append(run, '\\');
        }
      } else if (line[i] == '"') {
        // Inside quotes, "" gives one literal quote and the word stays quoted.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        word.push_back(line[i++]);
      }
    }
    words.push_back(word);
  }
}

}  // namespace tally
