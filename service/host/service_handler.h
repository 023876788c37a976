// The service's control handler: reports its states to the service manager, answers control
// requests and calls the start routine on a tick until it has succeeded once.
#pragma once

#include <chrono>
#include <functional>

#include "common/fatal_latch.h"
#include "platform/event_log.h"
#include "platform/service_host.h"

namespace tally::host {

// The start routine as the handler sees it: true once everything is up.
using AppProc = std::function<bool()>;

// The service's control handler: answers the Windows service control manager, and on Linux
// the controls that systemd's signals carry. Runs in the dispatcher's one task; nothing here
// is shared.
class ServiceControlHandler : public platform::ServiceHandler {
 public:
  static constexpr std::chrono::milliseconds kFastTick{500};   // while running
  static constexpr std::chrono::milliseconds kSlowTick{2000};  // while paused
  static constexpr std::chrono::milliseconds kInterrogateGap{100};

  // `elog` may be null (events are then lost); `fatal` may be null (nothing ends the service
  // but a control request); both outlive the handler.
  ServiceControlHandler(AppProc start_routine, platform::EventLog* elog,
                        const FatalLatch* fatal = nullptr)
      : start_routine_(std::move(start_routine)), elog_(elog), fatal_(fatal) {}

  // Returns (false, 0) on a stop or shutdown request. A failure the process cannot go on
  // after, found in `fatal` after a step of the start routine or at the next tick (or request),
  // ends the service at once with stop pending reported, returning (true, 1). The arguments
  // are ignored.
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ServiceChannel& channel) override;

 private:
  void Event(platform::EventType type, std::string_view text);

  AppProc start_routine_;
  platform::EventLog* elog_;
  const FatalLatch* fatal_;
  // True until start_routine_ has returned true once; never true again after.
  bool starting_ = true;
};

}  // namespace tally::host
