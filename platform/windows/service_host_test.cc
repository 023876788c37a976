/*
 * Installs a uniquely named service that runs this test program again in the "service-probe" child
 * role. The test starts it, drives it through pause, interrogate, continue, interrogate and stop,
 * checks the state the service manager reports after each control, and then removes it.
 * ProbeHandler reports its state through the channel it is given. WaitFor polls Query until the
 * wanted state shows up or it gives up. The test is skipped when no service control manager can be
 * reached.
 */
#include "platform/service_host.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/system_paths.h"
#include "testing/child_role.h"
#include "win_text.h"

namespace tally::platform {
namespace {

using namespace std::chrono_literals;

// The handler the control set is tried on: running with stop, pause/continue and shutdown
// accepted; pause and continue change only the reported state; interrogate is answered with
// the current status.
class ProbeHandler : public ServiceHandler {
 public:
  // Reports start-pending, then running. It then loops on Next with a one-second deadline, and an
  // empty result (nothing arrived in time) just loops again.
  ServiceExit Execute(const std::vector<std::string>&, ServiceChannel& channel) override {
    channel.Report({ServiceState::kStartPending, 0});
    const uint32_t accepts = kAcceptStop | kAcceptPauseContinue | kAcceptShutdown;
    channel.Report({ServiceState::kRunning, accepts});
    for (;;) {
      auto r = channel.Next(std::chrono::steady_clock::now() + 1s);
      if (!r) continue;
      switch (r->control) {
        case ServiceControl::kStop:
        case ServiceControl::kShutdown:
          channel.Report({ServiceState::kStopPending, 0});
          // Stop-pending is the handler's last report; the test expects kStopped once Execute has
          // returned.
          return {};
        case ServiceControl::kPause:
          channel.Report({ServiceState::kPaused, accepts});
          break;
        case ServiceControl::kContinue:
          channel.Report({ServiceState::kRunning, accepts});
          break;
        default:
          // Interrogate and any other control re-report r->current, the status delivered with the
          // request, so the state stays as it was.
          channel.Report(r->current);
      }
    }
  }
};

// Started by the service control manager in ServiceControlTest: runs the probe as the service
// `args[0]`; fails when the process does not know itself to be a service.
int RunProbeService(const std::vector<std::string>& args) {
  auto host = NewServiceHost({});
  Result<bool> is_service = host->IsService();
  // An error from IsService and a plain false both end the child with exit code 1.
  if (!is_service || !*is_service) return 1;
  ProbeHandler handler;
  // args.at(0) throws std::out_of_range when the service was started without its name.
  return host->Dispatch(args.at(0), handler) ? 0 : 1;
}
// Registered at namespace scope, before main runs, so main can find "service-probe" when the
// service manager starts the program with "--child service-probe <name>".
testing::RegisterChildRole probe_service("service-probe", RunProbeService);

// Polls at most 200 times, 100 ms apart (about 20 seconds). It returns the last result as it is,
// which may be an error or a different state, and the caller compares it to `want`.
Result<ServiceState> WaitFor(InstalledService& service, ServiceState want) {
  Result<ServiceState> state = service.Query();
  for (int i = 0; i < 200 && state && *state != want; ++i) {
    std::this_thread::sleep_for(100ms);
    state = service.Query();
  }
  return state;
}

TEST(ServiceControlTest, InstallStartControlAndRemove) {
  auto host = NewServiceHost({});
  Result<bool> is_service = host->IsService();
  ASSERT_TRUE(is_service.has_value()) << is_service.error().message;
  EXPECT_FALSE(*is_service);  // started by the test runner, not the service manager

  auto manager = host->Connect();
  if (!manager) GTEST_SKIP() << "no service control manager: " << manager.error().message;
  // A random suffix keeps this install from colliding with another service of the same name.
  const std::string name = "TallyTestService" + std::to_string(std::random_device()());
  Result<std::filesystem::path> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  ServiceConfig config{"Tally test service", "Runs the service probe of the platform tests",
                       win::Utf8(exe->wstring()),
                       {"--child", "service-probe", name},
                       false};
  auto created = (*manager)->Create(name, config);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  InstalledService& service = **created;
  // A second Create with the same name must fail while the first install exists.
  EXPECT_FALSE((*manager)->Create(name, config).has_value()) << "a second install must fail";
  auto opened = (*manager)->Open(name);
  ASSERT_TRUE(opened.has_value());
  // The fallback kRunning makes a failed Query fail the check instead of passing it.
  EXPECT_EQ((*opened)->Query().value_or(ServiceState::kRunning), ServiceState::kStopped);

  ASSERT_TRUE(service.Launch({"is", "manual-started"}).has_value());
  EXPECT_EQ(WaitFor(service, ServiceState::kRunning).value_or(ServiceState::kStopped),
            ServiceState::kRunning);

  struct Step {
    ServiceControl control;
    ServiceState then;
  };
  // Each control is paired with the state it must lead to; interrogate must leave the previous
  // state unchanged.
  const Step steps[] = {
      {ServiceControl::kPause, ServiceState::kPaused},
      {ServiceControl::kInterrogate, ServiceState::kPaused},
      {ServiceControl::kContinue, ServiceState::kRunning},
      {ServiceControl::kInterrogate, ServiceState::kRunning},
      {ServiceControl::kStop, ServiceState::kStopped},
  };
  for (const Step& step : steps) {
    Result<ServiceState> sent = service.Control(step.control);
    ASSERT_TRUE(sent.has_value()) << static_cast<int>(step.control) << ": " << sent.error().message;
    // The fallback kStartPending is in no step's `then`, so a failed Query always fails the check.
    EXPECT_EQ(WaitFor(service, step.then).value_or(ServiceState::kStartPending), step.then)
        << "after control " << static_cast<int>(step.control);
  }

  ASSERT_TRUE(service.Remove().has_value());
  // Both handles to the service are dropped before checking that the name can no longer be opened.
  created->reset();
  opened->reset();
  EXPECT_FALSE((*manager)->Open(name).has_value()) << "removed";
}

}  // namespace
}  // namespace tally::platform
