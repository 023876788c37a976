// The process-wide generator of batch identifiers: time-ordered signed 64-bit numbers laid
// out (from the top) as a zero sign bit, 41 bits of milliseconds since 2023-04-06 00:00:00
// UTC, 4 bits of node number (always 0) and 18 bits of sequence number.
//
// Time is the wall clock at creation plus the monotonic time since, so a later change of the
// wall clock does not move it. Identifiers from one generator are strictly increasing.
// Thread-safe (its own lock).
#pragma once

#include <cstdint>
#include <functional>

#include "common/mutex.h"

namespace tally::identity {

class BatchIdGenerator {
 public:
  static constexpr int64_t kEpochMillis = 1680739200000;  // 2023-04-06T00:00:00Z
  static constexpr int kNodeBits = 4;
  static constexpr int kSequenceBits = 18;
  static constexpr int64_t kSequenceMask = (int64_t{1} << kSequenceBits) - 1;

  BatchIdGenerator();
  // For tests: `now_millis` returns milliseconds since the Unix epoch on each call.
  explicit BatchIdGenerator(std::function<int64_t()> now_millis);

  int64_t Next();

  BatchIdGenerator(const BatchIdGenerator&) = delete;
  BatchIdGenerator& operator=(const BatchIdGenerator&) = delete;

 private:
  int64_t MillisSinceEpoch() const;

  std::function<int64_t()> now_millis_;
  Mutex mu_;
  int64_t last_ GUARDED_BY(mu_) = -1;  // milliseconds of the previous identifier
  int64_t sequence_ GUARDED_BY(mu_) = 0;
};

}  // namespace tally::identity
