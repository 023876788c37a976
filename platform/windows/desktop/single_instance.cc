// One instance per logged-on user: a named mutex. Without a "Global\" prefix the name lives in
// the session's own namespace, so each user session has its own; the system releases it when
// the holding process ends.
#include "platform/single_instance.h"

#include "../win_text.h"

namespace tally::platform {
namespace {

class MutexLock : public InstanceLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}

 private:
  win::Handle h_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& name) {
  // The name goes to the system as the 8-bit text it is, not initially owned: its existence
  // is the lock.
  HANDLE h = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (h == nullptr) return win::WinError("CreateMutexA " + name);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return std::unique_ptr<InstanceLock>();
  }
  return std::unique_ptr<InstanceLock>(new MutexLock(h));
}

}  // namespace tally::platform
