// Questions tests ask of a log's text. A test pins the words of a line only where the words are
// a contract (README, "Log lines: which are a contract"); for the service's own lines it asks
// whether one line names the facts (a path, a count, an error), whatever the words around them.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace tally {

// How many lines of `text` hold every one of `parts`.
template <typename... Parts>
size_t LinesHolding(const std::string& text, const Parts&... parts) {
  std::istringstream in(text);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if ((... && (line.find(std::string_view(parts)) != std::string::npos))) ++count;
  }
  return count;
}

// Whether one line of `text` holds every one of `parts`.
template <typename... Parts>
bool OneLineHas(const std::string& text, const Parts&... parts) {
  return LinesHolding(text, parts...) > 0;
}

// How often `needle` stands in `text`.
inline size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++count;
  return count;
}

}  // namespace tally
