/*
 * Drives ServiceControlHandler::Execute through a scripted channel that takes the service
 * manager's place, and checks the states the handler reports, the events it writes and the
 * deadlines it waits for. ScriptedChannel hands out one scripted request per Next call and records
 * the deadline of each tick and each status the handler reports. The handler's timers can
 * therefore be read from deadline differences without real waiting. Each test builds a handler
 * around a counting start lambda and runs Execute until it returns. It then compares the reports,
 * reduced to state and accepts pairs by States, and the recorded events.
 */
#include "service/host/service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "service/host/service_identity.h"
#include "service/host/test_event_log.h"

namespace tally::host {
namespace {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// The accepts mask the tests expect in every running and paused report; pending reports carry 0.
constexpr uint32_t kAll = 7;

// Plays a script of requests; an empty entry is a tick of whatever timer the handler waits
// for. Answers at once, so the handler's deadlines show its timers without real waiting. When
// the script runs out the service is stopped.
class ScriptedChannel : public platform::ServiceChannel {
 public:
  explicit ScriptedChannel(std::deque<std::optional<ServiceControl>> script)
      : script_(std::move(script)) {}

  // An exhausted script yields kStop, so every test ends. A nullopt entry records the deadline,
  // calls on_tick with the tick count (1 for the first tick) and returns nullopt as the tick. A
  // control entry carries the last reported status, or a default status before any report.
  std::optional<platform::ControlRequest> Next(Clock::time_point deadline) override {
    std::optional<ServiceControl> next = ServiceControl::kStop;
    if (!script_.empty()) {
      next = script_.front();
      script_.pop_front();
    }
    if (!next) {
      tick_deadlines.push_back(deadline);
      if (on_tick) on_tick(tick_deadlines.size());
      return std::nullopt;
    }
    return platform::ControlRequest{*next, reports.empty() ? ServiceStatus{} : reports.back()};
  }

  void Report(const ServiceStatus& status) override { reports.push_back(status); }

  // Every status the handler reported, in order; States reduces it for comparison.
  std::vector<ServiceStatus> reports;
  std::vector<Clock::time_point> tick_deadlines;
  // Runs at each tick with the number of ticks so far, as another thread could between them.
  std::function<void(size_t)> on_tick;

 private:
  std::deque<std::optional<ServiceControl>> script_;
};

// Keeps only state and accepts, so expectations ignore the other status fields.
std::vector<std::pair<ServiceState, uint32_t>> States(const std::vector<ServiceStatus>& r) {
  std::vector<std::pair<ServiceState, uint32_t>> out;
  for (const auto& s : r) out.emplace_back(s.state, s.accepts);
  return out;
}

// Script entry that makes Next return nullopt, which counts as a timer tick.
constexpr std::nullopt_t kTick = std::nullopt;

// The start lambda succeeds on its third call. Five ticks pass and the count still ends at 3,
// which shows that ticks after the success no longer call it.
TEST(ServiceHandler, StartRoutineRunsOnEachTickUntilItSucceedsOnce) {
  int calls = 0;
  RecordingEventLog elog;
  ServiceControlHandler handler([&] { return ++calls == 3; }, &elog);
  ScriptedChannel channel({kTick, kTick, kTick, kTick, kTick, ServiceControl::kStop});

  // The scripted kStop ends Execute. An exit with code 0 and service_specific false is the normal
  // end.
  platform::ServiceExit exit = handler.Execute({"ignored"}, channel);

  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(exit.service_specific);
  EXPECT_EQ(exit.code, 0u);
  EXPECT_THAT(States(channel.reports), ElementsAre(std::pair{ServiceState::kStartPending, 0u},
                                                   std::pair{ServiceState::kRunning, kAll},
                                                   std::pair{ServiceState::kStopPending, 0u}));
  EXPECT_THAT(elog.events(), ElementsAre(RecordedEvent{platform::EventType::kInformation, eventid,
                                                       "Shutdown RPA Server"}));
}

// A failure the process cannot go on after ends the service at once, whether the start routine
// met it or another thread did after the start; no control request is waited for.
TEST(ServiceHandler, FatalFailureEndsTheService) {
  struct Case {
    const char* name;
    int start_fails_at;  // the start routine's call that reports; 0: none, it succeeds at once
    size_t tick_reports;  // the tick at which another thread reports; 0: none
    int calls;
    size_t ticks;
  };
  // Each case's calls and ticks are how far the handler gets before it ends on the latch. In both
  // cases unread ticks and the kStop are still left in the script: 3 ticks in the first case, 2 in
  // the second.
  const Case cases[] = {
      {"in the start routine", 2, 0, 2, 2},
      {"on another thread after the start", 0, 3, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatalLatch fatal;
    int calls = 0;
    RecordingEventLog elog;
    ServiceControlHandler handler(
        [&] {
          if (++calls == c.start_fails_at)
            fatal.Report(MakeError("FATAL: create watch dog failed"));
          return c.start_fails_at == 0;
        },
        &elog, &fatal);
    ScriptedChannel channel({kTick, kTick, kTick, kTick, kTick, ServiceControl::kStop});
    channel.on_tick = [&](size_t tick) {
      if (tick == c.tick_reports) fatal.Report(MakeError("program corrupt!open client.pem"));
    };

    platform::ServiceExit exit = handler.Execute({}, channel);

    // A fatal end gives service-specific code 1 and writes no shutdown event, yet the reports
    // still run StartPending, Running, StopPending.
    EXPECT_TRUE(exit.service_specific);
    EXPECT_EQ(exit.code, 1u);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(channel.tick_deadlines.size(), c.ticks);
    EXPECT_THAT(States(channel.reports), ElementsAre(std::pair{ServiceState::kStartPending, 0u},
                                                     std::pair{ServiceState::kRunning, kAll},
                                                     std::pair{ServiceState::kStopPending, 0u}));
    EXPECT_TRUE(elog.events().empty());
  }
}

// Start never succeeds, so every tick retries it, 7 ticks giving 7 calls.
TEST(ServiceHandler, PauseSlowsTheTickAndContinueRestoresIt) {
  int calls = 0;
  ServiceControlHandler handler(
      [&] {
        ++calls;
        return false;
      },
      nullptr);
  ScriptedChannel channel({kTick, kTick, ServiceControl::kPause, kTick, kTick, kTick,
                           ServiceControl::kContinue, kTick, kTick});

  handler.Execute({}, channel);

  EXPECT_EQ(calls, 7);  // a failing start is retried while paused too
  const auto& d = channel.tick_deadlines;
  ASSERT_EQ(d.size(), 7u);
  using std::chrono::milliseconds;
  // Deadline gaps show the tick period: 500 ms while running and 2000 ms while paused. The gaps
  // d[2]-d[1] and d[5]-d[4] are skipped because the pause and the continue fall between them.
  EXPECT_EQ(d[1] - d[0], milliseconds(500));
  EXPECT_EQ(d[3] - d[2], milliseconds(2000));
  EXPECT_EQ(d[4] - d[3], milliseconds(2000));
  EXPECT_EQ(d[6] - d[5], milliseconds(500));
  EXPECT_THAT(States(channel.reports), ElementsAre(std::pair{ServiceState::kStartPending, 0u},
                                                   std::pair{ServiceState::kRunning, kAll},
                                                   std::pair{ServiceState::kPaused, kAll},
                                                   std::pair{ServiceState::kRunning, kAll},
                                                   std::pair{ServiceState::kStopPending, 0u}));
}

TEST(ServiceHandler, ControlRequests) {
  struct Case {
    const char* name;
    std::deque<std::optional<ServiceControl>> script;
    std::vector<std::pair<ServiceState, uint32_t>> reports;
    std::vector<RecordedEvent> events;
  };
  const auto kPending = std::pair{ServiceState::kStartPending, 0u};
  const auto kRun = std::pair{ServiceState::kRunning, kAll};
  const auto kPaused = std::pair{ServiceState::kPaused, kAll};
  const auto kStopping = std::pair{ServiceState::kStopPending, 0u};
  const RecordedEvent kShutdown{platform::EventType::kInformation, eventid, "Shutdown RPA Server"};
  // Pause yields one Paused report, and interrogate then adds two more, so three Paused reports
  // come in a row. Control value 9 adds only an error event ahead of the shutdown event and
  // changes no state.
  const Case cases[] = {
      {"shutdown ends like stop",
       {ServiceControl::kShutdown},
       {kPending, kRun, kStopping},
       {kShutdown}},
      {"interrogate reports the carried status twice",
       {ServiceControl::kPause, ServiceControl::kInterrogate},
       {kPending, kRun, kPaused, kPaused, kPaused, kStopping},
       {kShutdown}},
      {"an unknown control is an error event and nothing else",
       {static_cast<ServiceControl>(9)},
       {kPending, kRun, kStopping},
       {{platform::EventType::kError, eventid, "Unexpected control request #9"}, kShutdown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEventLog elog;
    ServiceControlHandler handler([] { return true; }, &elog);
    // Each channel gets its own copy of the case script, since Next consumes it.
    ScriptedChannel channel(c.script);
    handler.Execute({}, channel);
    EXPECT_EQ(States(channel.reports), c.reports);
    EXPECT_EQ(elog.events(), c.events);
  }
}

}  // namespace
}  // namespace tally::host
