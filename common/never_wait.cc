/*
 * A thread-local flag holds the mark; each scope saves the value before it and restores it, so
 * scopes nest.
 */
#include "common/never_wait.h"

namespace tally {
namespace {
thread_local bool never_wait = false;
}  // namespace

NeverWaitScope::NeverWaitScope() : outer_(never_wait) { never_wait = true; }
NeverWaitScope::~NeverWaitScope() { never_wait = outer_; }

bool InNeverWaitScope() { return never_wait; }

}  // namespace tally
