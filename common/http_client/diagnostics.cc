/*
 * Routes client diagnostic lines either to the service log or to standard output, flushing each
 * console line at once.
 */
#include "common/http_client/diagnostics.h"

#include <cstdio>
#include <string>

#include "common/log.h"

namespace tally::http {

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Diagnose(const ClientConfig& config, std::string_view line) {
  if (config.diagnostics == ClientConfig::Diagnostics::kStandardOutput) {
    PrintLine(line);
    return;
  }
  TLOG("{}", line);
}

std::string PrefixedError(std::string_view prefix, std::string_view error) {
  while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
  std::string line(prefix);
  line += ' ';
  line += error;
  return line;
}

}  // namespace tally::http
