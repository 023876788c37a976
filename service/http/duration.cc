#include "service/http/duration.h"

#include <algorithm>
#include <cstdint>

namespace tally::httpd {
namespace {

// The text is built back to front, as the digits come out of the division.
void AppendReversed(std::string& rev, std::string_view s) { rev.append(s.rbegin(), s.rend()); }

// Writes the lowest `prec` decimal digits of `v` as a fraction (".52"), leaving out trailing
// zeros and the point when all of them are zero; returns what is left above them.
uint64_t AppendFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void AppendInt(std::string& rev, uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  std::string rev;
  if (u == 0) return "0s";
  if (u < kSecond) {
    rev.push_back('s');
    int prec;
    if (u < kMicro) {
      prec = 0;
      rev.push_back('n');
    } else if (u < kMilli) {
      prec = 3;
      AppendReversed(rev, "µ");
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendFraction(rev, u, prec);
    AppendInt(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFraction(rev, u, 9);
    AppendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendInt(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

}  // namespace tally::httpd
