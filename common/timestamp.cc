/*
 * Converts Timestamp between nanoseconds since the Unix epoch with a zone offset and the text
 * forms declared in the header. Formatting splits the instant by floor division, shifts it by the
 * offset and breaks it into a civil date with std::chrono calendar types. Parsing runs a Scanner
 * through ParseDate, ParseTime and ParseOffset into a Parsed record, and Build checks that record
 * against the calendar and the 64-bit nanosecond range. The zero time has fixed texts in both
 * directions and never goes through the arithmetic.
 */
#include "common/timestamp.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace tally {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

// Divides rounding toward negative infinity, where C++ truncates toward zero: FloorDiv(-1,
// 1000000000) is -1, not 0, so instants before 1970 land on the earlier second.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Offset of the local zone from UTC at `t`, computed from the broken-down local time so that
// no platform-specific member of struct tm is needed.
int32_t LocalOffsetAt(int64_t unix_seconds) {
  // Example: in a zone at UTC+8, unix second 0 breaks down to 1970-01-01 08:00:00 local; read back
  // as if it were UTC, that is 28800 seconds, so the offset is +28800.
  std::tm local = fmt::localtime(static_cast<std::time_t>(unix_seconds));
  int64_t local_seconds =
      DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<int32_t>(local_seconds - unix_seconds);
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Example: -1 ns at offset 0 gives second -1 with 999999999 ns; FloorDiv(-1, 86400) is day -1 with
// 86399 seconds left, which is 1969-12-31 23:59:59.999999999.
Civil ToCivil(int64_t unix_nanos, int32_t offset) {
  int64_t seconds = FloorDiv(unix_nanos, kNanosPerSecond);
  int64_t nanos = unix_nanos - seconds * kNanosPerSecond;
  // The offset shifts whole seconds only, after the fraction is split off, so the local fraction
  // equals the UTC one.
  seconds += offset;
  int64_t days = FloorDiv(seconds, 86400);
  int64_t rest = seconds - days * 86400;
  using namespace std::chrono;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               static_cast<unsigned>(rest / 3600),
               static_cast<unsigned>(rest / 60 % 60),
               static_cast<unsigned>(rest % 60),
               nanos};
}

// ".5", ".123456789" or nothing: the fraction with trailing zeros trimmed.
std::string Fraction(int64_t nanos) {
  if (nanos == 0) return {};
  // Pads to nine places before trimming: 1000 ns becomes 000001000, which trims to .000001.
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Offset(int32_t offset) {
  char sign = offset < 0 ? '-' : '+';
  int32_t abs = offset < 0 ? -offset : offset;
  // Writes hours and minutes only, so any seconds in the offset are dropped; -19800 gives -05:30.
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs / 60 % 60);
}

std::string DateTime(const Civil& c, char between) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day,
                     between, c.hour, c.minute, c.second, Fraction(c.nanos));
}

// A small cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool Digits(size_t n, int& out) {
    // Fails without moving the cursor when fewer than n characters remain or one of them is not a
    // digit, because i_ advances only on success.
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  // One to nine fractional digits after the point (more digits are read and dropped).
  bool FractionNanos(int64_t& out) {
    size_t start = i_;
    int64_t v = 0;
    size_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Digits past the ninth are consumed but ignored, so the value is truncated, not rounded;
      // the padding loop below turns .5 into 500000000.
      if (n < 9) {
        v = v * 10 + (s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    // A point with no digits after it fails here.
    if (i_ == start) return false;
    for (; n < 9; ++n) v *= 10;
    out = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int32_t offset = 0;
};

// Checks ranges only; whether the day exists in that month, as with 2024-02-30, is left to Build.
bool ParseDate(Scanner& sc, Parsed& p) {
  return sc.Digits(4, p.year) && sc.Take('-') && sc.Digits(2, p.month) && sc.Take('-') &&
         sc.Digits(2, p.day) && p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31;
}

bool ParseTime(Scanner& sc, Parsed& p) {
  if (!(sc.Digits(2, p.hour) && sc.Take(':') && sc.Digits(2, p.minute) && sc.Take(':') &&
        sc.Digits(2, p.second))) {
    return false;
  }
  // A leap second (60) is refused.
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return false;
  if (sc.Take('.') && !sc.FractionNanos(p.nanos)) return false;
  return true;
}

// "Z", "+08:00" or "+0800".
bool ParseOffset(Scanner& sc, Parsed& p) {
  if (sc.Take('Z') || sc.Take('z')) return true;
  int sign = sc.Take('+') ? 1 : (sc.Take('-') ? -1 : 0);
  if (sign == 0) return false;
  int h = 0, m = 0;
  if (!sc.Digits(2, h)) return false;
  // The colon is optional, so both +08:00 and +0800 are accepted.
  sc.Take(':');
  if (!sc.Digits(2, m) || h > 23 || m > 59) return false;
  p.offset = sign * (h * 3600 + m * 60);
  return true;
}

std::optional<Timestamp> Build(const Parsed& p) {
  using namespace std::chrono;
  year_month_day ymd{year(p.year), month(unsigned(p.month)), day(unsigned(p.day))};
  // Rejects days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  int64_t local =
      DaysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  // Local time minus its offset is UTC: 14:07:09+08:00 becomes 06:07:09Z.
  int64_t seconds = local - p.offset;
  // Nanoseconds in 64 bits reach from 1677 to 2262; earlier or later texts do not parse.
  if (seconds <= INT64_MIN / kNanosPerSecond || seconds >= INT64_MAX / kNanosPerSecond) {
    return std::nullopt;
  }
  Timestamp t;
  // The strict bounds above keep this product plus the fraction inside int64 and above kZeroNanos,
  // so a parsed instant never reads as the zero time.
  t.unix_nanos = seconds * kNanosPerSecond + p.nanos;
  t.utc_offset_seconds = p.offset;
  return t;
}

}  // namespace

Timestamp Timestamp::Now() { return FromSystem(std::chrono::system_clock::now()); }

Timestamp Timestamp::FromSystem(std::chrono::system_clock::time_point tp) {
  Timestamp t;
  t.unix_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The offset is looked up at the floored second, so an instant before 1970 uses the zone rule of
  // the second that contains it.
  t.utc_offset_seconds = LocalOffsetAt(FloorDiv(t.unix_nanos, kNanosPerSecond));
  return t;
}

std::string Timestamp::ToRfc3339() const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  std::string text = DateTime(ToCivil(unix_nanos, utc_offset_seconds), 'T');
  // Only this form writes Z for a zero offset; ToDbText always writes +00:00.
  text += utc_offset_seconds == 0 ? std::string("Z") : Offset(utc_offset_seconds);
  return text;
}

std::string Timestamp::ToDbText() const {
  if (IsZero()) return "0001-01-01 00:00:00+00:00";
  return DateTime(ToCivil(unix_nanos, utc_offset_seconds), ' ') + Offset(utc_offset_seconds);
}

Timestamp Timestamp::ParseDbText(std::string_view text) {
  Scanner sc(text);
  Parsed p;
  if (!ParseDate(sc, p)) return Timestamp();
  // A date alone skips the time and offset, and stands for midnight UTC.
  if (!sc.done()) {
    if (!(sc.Take(' ') || sc.Take('T')) || !ParseTime(sc, p)) return Timestamp();
    // At most one blank may come before the offset; with nothing after the time, the offset stays
    // 0, which is UTC.
    sc.Take(' ');
    if (!sc.done() && !ParseOffset(sc, p)) return Timestamp();
  }
  if (!sc.done()) return Timestamp();
  // The zero time's own text maps to the zero value; year 1 lies outside the range that Build
  // accepts.
  if (p.year == 1 && p.month == 1 && p.day == 1 && p.hour == 0 && p.minute == 0 && p.second == 0 &&
      p.nanos == 0 && p.offset == 0) {
    return Timestamp();
  }
  // An out-of-range or impossible date also becomes the zero time rather than an error.
  return Build(p).value_or(Timestamp());
}

std::optional<Timestamp> Timestamp::ParseRfc3339(std::string_view text) {
  Scanner sc(text);
  Parsed p;
  // Stricter than ParseDbText: the T (in either case) and an offset are both required.
  if (!ParseDate(sc, p) || !(sc.Take('T') || sc.Take('t')) || !ParseTime(sc, p) ||
      !ParseOffset(sc, p) || !sc.done()) {
    return std::nullopt;
  }
  if (p.year == 1 && p.month == 1 && p.day == 1 && p.hour == 0 && p.minute == 0 && p.second == 0 &&
      p.nanos == 0 && p.offset == 0) {
    return Timestamp();
  }
  return Build(p);
}

}  // namespace tally
