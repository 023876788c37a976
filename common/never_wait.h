// A thread-local mark for code that must never wait: an HTTPS server sets it while a route
// declared as answering from memory runs on its connection's strand, where one wait holds up
// every other request of the I/O thread. The entry points of what may wait (a connection of the
// store, a bcrypt run, a flushed write of the registry store) assert that it is not set, so
// builds with assertions stop at the call of a route declared wrongly; code with a slower way
// for the handler pool asks InNeverWaitScope.
//
//   { NeverWaitScope scope; handler(req, res); }   // the handler may not reach the store
#pragma once

#include <cassert>

namespace tally {

class NeverWaitScope {
 public:
  NeverWaitScope();
  ~NeverWaitScope();

  NeverWaitScope(const NeverWaitScope&) = delete;
  NeverWaitScope& operator=(const NeverWaitScope&) = delete;

 private:
  bool outer_;  // the mark as it was before (scopes nest)
};

// True inside a NeverWaitScope on the calling thread.
bool InNeverWaitScope();

}  // namespace tally

// At an entry point that may wait.
#define TALLY_ASSERT_MAY_WAIT() \
  assert(!::tally::InNeverWaitScope() && "code that may wait, called where nothing may wait")
