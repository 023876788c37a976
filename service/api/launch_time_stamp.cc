/*
 * Builds the launch time text from a wall clock time and the steady clock time since the process
 * started. Whole seconds become local fields, an offset and a zone through platform::LocalTimeAt.
 * The nanosecond remainder is added as a fraction with its trailing zeros trimmed.
 */
#include "service/api/launch_time_stamp.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "platform/local_time.h"

namespace tally::api {
namespace {

// Taken when the program is loaded, so "m=" counts from the start of the process.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::string FormatLaunchTimeStamp(std::chrono::system_clock::time_point wall,
                                  std::chrono::nanoseconds since_start) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(wall.time_since_epoch());
  // Uses floor, not a cast, so a time before the epoch still leaves a remainder in 0..999999999:
  // -1.5 s gives -2 s and 500000000 ns.
  auto seconds_part = floor<seconds>(since_epoch);
  const int64_t nanos = (since_epoch - seconds_part).count();
  const std::time_t t = seconds_part.count();
  const platform::LocalTime at = platform::LocalTimeAt(t);
  const std::tm& local = at.fields;

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 500000000 prints as "500000000" and is cut to "5", giving ".5". A zero remainder adds no
    // dot.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.' + fraction;
  }
  const long offset = at.utc_offset_seconds;
  // An offset of 28800 s is 480 minutes, written +0800.
  const long abs_minutes = std::labs(offset) / 60;
  out += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', abs_minutes / 60,
                     abs_minutes % 60, at.zone);
  const int64_t mono = since_start.count();
  // Negates in unsigned arithmetic so the most negative count cannot overflow. -1500000000 ns
  // prints as m=-1.500000000.
  const uint64_t mono_abs = mono < 0 ? 0 - static_cast<uint64_t>(mono) : mono;
  out += fmt::format(" m={}{}.{:09}", mono < 0 ? '-' : '+', mono_abs / 1000000000,
                     mono_abs % 1000000000);
  return out;
}

std::string LaunchTimeStampNow() {
  return FormatLaunchTimeStamp(std::chrono::system_clock::now(),
                               std::chrono::steady_clock::now() - kProcessStart);
}

}  // namespace tally::api
