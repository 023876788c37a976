#include "service/identity/batch_id.h"

#include <chrono>

namespace tally::identity {
namespace {

constexpr int64_t kNode = 0;

// Wall-clock milliseconds at creation advanced by the steady clock.
std::function<int64_t()> AnchoredClock() {
  using namespace std::chrono;
  int64_t wall_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  steady_clock::time_point start = steady_clock::now();
  return [wall_ns, start] {
    int64_t elapsed = duration_cast<nanoseconds>(steady_clock::now() - start).count();
    return (wall_ns + elapsed) / 1000000;
  };
}

}  // namespace

BatchIdGenerator::BatchIdGenerator() : BatchIdGenerator(AnchoredClock()) {}

BatchIdGenerator::BatchIdGenerator(std::function<int64_t()> now_millis)
    : now_millis_(std::move(now_millis)) {}

int64_t BatchIdGenerator::MillisSinceEpoch() const { return now_millis_() - kEpochMillis; }

int64_t BatchIdGenerator::Next() {
  MutexLock lock(&mu_);
  int64_t now = MillisSinceEpoch();
  // A clock that steps back (only a test clock can) counts as the same millisecond, so that
  // identifiers never decrease.
  if (now < last_) now = last_;
  if (now == last_) {
    sequence_ = (sequence_ + 1) & kSequenceMask;
    if (sequence_ == 0) {
      // The millisecond is used up: wait for the next one.
      while (now <= last_) now = MillisSinceEpoch();
    }
  } else {
    sequence_ = 0;
  }
  last_ = now;
  return (now << (kNodeBits + kSequenceBits)) | (kNode << kSequenceBits) | sequence_;
}

}  // namespace tally::identity
