// One running instance per logged-on user: a named lock that the system releases when the
// holding process ends, however it ends.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace tally::platform {

// A held instance lock; destroying it releases the lock.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock `name` for the current user. nullptr when another process of this user holds
// it; an error when the lock cannot be made at all (callers treat both as "another instance
// runs"). On Linux: an exclusive flock on "<name>.lock" in the user's runtime folder.
Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& name);

}  // namespace tally::platform
