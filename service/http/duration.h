// Elapsed times in the text form of the request duration log line: the largest fitting unit
// with its suffix and no trailing zeros ("850µs", "1.52ms", "2.5s", "1m30s", "0s").
#pragma once

#include <chrono>
#include <string>

namespace tally::httpd {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tally::httpd
