/*
 * Runs the service's control loop. It reports start pending and then running, and waits for
 * control requests no later than the current ticker's next tick. Each wait that ends without a
 * request calls the start routine, until it has returned true once. Pause switches to the slow
 * ticker and continue back to the fast one. Stop or shutdown ends the loop, and so does a set
 * fatal latch, which is checked before every wait.
 */
#include "service/host/service_handler.h"

#include <fmt/format.h>

#include <thread>

#include "service/host/service_identity.h"

namespace tally::host {
namespace {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using Clock = std::chrono::steady_clock;

// The controls accepted both while running and while paused.
constexpr uint32_t kAccepted =
    platform::kAcceptStop | platform::kAcceptPauseContinue | platform::kAcceptShutdown;

// A periodic timer that ticks at start + k * period. A tick missed while the handler was busy
// is dropped, not delivered late.
class Ticker {
 public:
  Ticker(Clock::time_point start, Clock::duration period)
      : period_(period), next_(start + period) {}
  Clock::time_point next() const { return next_; }
  // Moves to the first tick after the one just delivered that still lies ahead.
  void Advance(Clock::time_point now) {
    next_ += period_;
    // Example with a 500 ms period: next_=1000 and now=2300 first give 1500, then add
    // ((800/500)+1)*500=1000, so the next tick is 2500, the first one after now.
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }
  // Skips ticks that passed while another timer was current.
  void CatchUp(Clock::time_point now) {
    // Unlike Advance, nothing is added first, so a tick still ahead (next_=3000, now=2000) is kept
    // as it is.
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace

void ServiceControlHandler::Event(platform::EventType type, std::string_view text) {
  if (elog_ != nullptr) elog_->Write(type, eventid, text);
}

platform::ServiceExit ServiceControlHandler::Execute(const std::vector<std::string>& args,
                                                     platform::ServiceChannel& channel) {
  channel.Report({ServiceState::kStartPending, 0});
  const Clock::time_point start = Clock::now();
  // Both tickers count from the same start, so their ticks stay at whole periods from it.
  Ticker fast(start, kFastTick);
  Ticker slow(start, kSlowTick);
  Ticker* current = &fast;
  channel.Report({ServiceState::kRunning, kAccepted});

  for (;;) {
    if (fatal_ != nullptr && fatal_->Get()) {
      channel.Report({ServiceState::kStopPending, 0});
      return {true, 1};
    }
    std::optional<platform::ControlRequest> request = channel.Next(current->next());
    if (!request) {
      if (starting_ && start_routine_) {
        // starting_ is cleared only on success, so a failed start is tried again at every tick,
        // every 2000 ms while paused.
        if (start_routine_()) starting_ = false;
      }
      current->Advance(Clock::now());
      continue;
    }
    switch (request->control) {
      case ServiceControl::kStop:
      case ServiceControl::kShutdown:
        Event(platform::EventType::kInformation, "Shutdown RPA Server");
        channel.Report({ServiceState::kStopPending, 0});
        return {false, 0};
      case ServiceControl::kPause:
        channel.Report({ServiceState::kPaused, kAccepted});
        current = &slow;
        // Without CatchUp, ticks of the idle ticker that lie in the past would end the next waits
        // at once, one after another.
        current->CatchUp(Clock::now());
        break;
      case ServiceControl::kContinue:
        channel.Report({ServiceState::kRunning, kAccepted});
        current = &fast;
        current->CatchUp(Clock::now());
        break;
      case ServiceControl::kInterrogate:
        // The status the request carries is reported twice, kInterrogateGap apart.
        channel.Report(request->current);
        std::this_thread::sleep_for(kInterrogateGap);
        channel.Report(request->current);
        break;
      default:
        // An unknown control is only logged, and the loop goes on.
        Event(platform::EventType::kError, fmt::format("Unexpected control request #{}",
                                                       static_cast<uint32_t>(request->control)));
    }
  }
}

}  // namespace tally::host
