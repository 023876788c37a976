/*
 * Counts the CPUs this process may run on from its affinity mask, falling back to the hardware
 * thread count, then to 1.
 */
#include "platform/processors.h"

#include <sched.h>

#include <thread>

namespace tally::platform {

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tally::platform
