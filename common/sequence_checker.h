// Checks that an object documented as used by one thread at a time is: in builds with
// assertions, the first check binds the checker to the calling thread and a check from any other
// thread fails (aborts), so a misuse shows in tests at the call that makes it instead of as a
// rare data race. Without assertions it costs nothing. Modelled on Chromium's SequenceChecker.
//
//   class Reader {
//     void Read() { TALLY_CHECK_SEQUENCE(sequence_); ... }
//     SequenceChecker sequence_;
//   };
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace tally {

class SequenceChecker {
 public:
  // True on the thread the checker is bound to, binding it at the first call.
  bool CalledOnValidSequence() const {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id unbound{};
    if (owner_.compare_exchange_strong(unbound, me)) return true;
    return unbound == me;
  }
  // Lets the next check bind the checker again (the object was handed to another thread).
  void Detach() { owner_.store(std::thread::id{}); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace tally

#define TALLY_CHECK_SEQUENCE(checker) assert((checker).CalledOnValidSequence())
