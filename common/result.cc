/*
 * Prints the failed result's error text to standard error, flushes it and aborts.
 */
#include "common/result.h"

#include <cstdio>
#include <cstdlib>

namespace tally {

void DieOnMissingValue(const Error& error) {
  std::fprintf(stderr, "fatal: the value of a failed result was taken; its error: %s\n",
               error.message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tally
