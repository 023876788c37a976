// Splitting a command line into its words by the rules of a Windows command line, so that a
// line built for a Windows program means the same on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally {

// The words of `command_line`, read as the Microsoft C runtime (and CommandLineToArgvW) read
// them:
// - spaces and tabs separate words; blanks at either end make no word;
// - the first word is the program's path: double quotes in it only group (a path may hold
//   blanks), they are dropped, and backslashes stay as they are;
// - in the other words, double quotes group and are dropped; "" inside quotes is one literal
//   quote and the quotes go on; a line that ends inside quotes ends the last word there;
// - 2n backslashes before a quote give n backslashes and the quote groups; 2n+1 backslashes
//   before a quote give n backslashes and a literal quote; other backslashes are literal.
// An empty or blank line has no words.
std::vector<std::string> CommandLineWords(std::string_view command_line);

}  // namespace tally
