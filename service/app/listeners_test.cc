// The service's two listeners as ServiceObjects sets them up, with real TLS material and real
// connections on loopback.
#include "service/app/listeners.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include "tests/support/idle_tcp.h"

namespace tally::app {
namespace {

using testing_support::Eventually;
using testing_support::IdleTcp;
using namespace std::chrono_literals;

// Made by provision-certs when the test is built.
const std::filesystem::path g_certs = TALLY_TEST_CERTS;

// Under the default settings the launcher's cap is far below the local API's. A full launcher
// listener takes the newcomer and closes its oldest connection that has not finished its
// handshake, as every full listener does.
TEST(ListenersTest, TheLauncherListenerTakesFarFewerConnectionsThanTheLocalApi) {
  Settings settings;
  settings.base_dir = g_certs;
  settings.tls_handshake_deadline_seconds = 3600;  // only the cap may close the connections
  ASSERT_EQ(settings.launcher_max_connections, 64);
  ThreadPool pool{httpd::HandlerPoolOptions()};
  httpd::IPRateLimiter limiter{1000, 1000};
  FatalLatch fatal;
  ServerDeps deps{settings, pool, limiter, fatal};
  std::shared_ptr<httpd::HttpsServer> launcher = StartLauncherServer(deps, 0, {});
  std::shared_ptr<httpd::HttpsServer> api = StartLocalApiServer(deps, 0, {});
  ASSERT_TRUE(launcher && api);
  ASSERT_TRUE(launcher->WaitUntilListening());
  ASSERT_TRUE(api->WaitUntilListening());

  constexpr size_t kOpened = 65;
  for (const auto& [name, listener, cap] :
       {std::tuple("launcher", launcher, size_t{64}), std::tuple("local API", api, kOpened)}) {
    SCOPED_TRACE(name);
    // Named copies: lambdas below may not capture structured bindings (clang 14).
    const std::shared_ptr<httpd::HttpsServer> server = listener;
    const size_t held = cap;
    std::vector<std::unique_ptr<IdleTcp>> idle;
    for (size_t i = 0; i + 1 < kOpened; ++i) {
      idle.push_back(std::make_unique<IdleTcp>(server->port()));
    }
    ASSERT_TRUE(Eventually([&] { return server->open_connections() == kOpened - 1; }))
        << server->open_connections();
    idle.push_back(std::make_unique<IdleTcp>(server->port()));
    // Over the launcher's cap the oldest goes; the local API keeps it.
    const bool over_cap = held < kOpened;
    if (over_cap) {
      EXPECT_TRUE(idle.front()->ClosedWithin());
    }
    ASSERT_TRUE(Eventually([&] { return server->open_connections() == held; }))
        << server->open_connections();
    if (!over_cap) {
      EXPECT_FALSE(idle.front()->ClosedWithin(1s));
    }
    EXPECT_EQ(server->open_connections(), held);
  }
}

}  // namespace
}  // namespace tally::app
