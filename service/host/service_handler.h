// The service's control handler: reports its states to the service manager, answers control
// requests and calls the start routine on a tick until it has succeeded once.
#pragma once

#include <chrono>
#include <functional>

#include "platform/event_log.h"
#include "platform/service_host.h"

namespace tally::host {

// The start routine as the handler sees it: true once everything is up.
using AppProc = std::function<bool()>;

// The service's control handler, named as on Windows; on Linux it serves the controls that
// systemd's signals carry. Runs in the dispatcher's one task; nothing here is shared.
class winservice : public platform::ServiceHandler {
 public:
  static constexpr std::chrono::milliseconds kFastTick{500};   // while running
  static constexpr std::chrono::milliseconds kSlowTick{2000};  // while paused
  static constexpr std::chrono::milliseconds kInterrogateGap{100};

  // `elog` may be null (events are then lost); both outlive the handler.
  winservice(AppProc appProc, platform::EventLog* elog)
      : appProc_(std::move(appProc)), elog_(elog) {}

  // Always returns (false, 0); the arguments are ignored.
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ServiceChannel& channel) override;

 private:
  void Event(platform::EventType type, std::string_view text);

  AppProc appProc_;
  platform::EventLog* elog_;
  // True until appProc_ has returned true once; never true again after.
  bool isFirstRun_ = true;
};

}  // namespace tally::host
