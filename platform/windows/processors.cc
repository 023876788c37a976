#include "platform/processors.h"

#include <bit>
#include <thread>

#include "win_text.h"

namespace tally::platform {

int AvailableProcessors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  // The affinity mask covers the process's processor group (up to 64 processors).
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
    int n = std::popcount(static_cast<unsigned long long>(process_mask));
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tally::platform
