/*
 * Exercises the HTTPS transport through HttpsClient against a platform simulator process, a TCP
 * listener that never answers and, when one is installed, a real nginx with mutual TLS. Reuse is
 * checked from both ends: the simulator's count of connections it accepted must match the
 * transport's connections_made. Failure paths are checked by their status 500 and by the text that
 * lands on standard output, in the service log or in a FatalLatch. GetConcurrently,
 * SilentListener, ScopedEnv and Nginx set up concurrency, a stalled peer, proxy variables and a
 * real server; each one cleans up in its destructor.
 */
#include "common/http_client/transport.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <latch>
#include <optional>
#include <thread>

#include "tests/support/client_test_support.h"
#include "common/fatal_latch.h"
#include "common/http_client/https_client.h"

namespace tally::http {
namespace {

using ::testing::HasSubstr;
using namespace tally::http::testing;
namespace asio = boost::asio;

// Header map sent with every probe GET: one name with one value.
const HeaderMap kVersionHeader = {{"client_version", {"1.1.0"}}};

class TransportTest : public ClientTestBase {
 protected:
  // Only the status is kept; a failed call shows up as 500, which is what the failure tests
  // compare against.
  int Get(HttpsClient& client, int port) {
    return client.Get("localhost", port, "/checkRpaClientVersion", kVersionHeader).Code;
  }

  // Runs `calls` GETs on each of `callers` threads, all starting together; the statuses.
  std::vector<int> GetConcurrently(HttpsClient& client, int port, int callers, int calls) {
    // Each thread calls arrive_and_wait, so no GET starts until all `callers` threads exist. This
    // makes the first calls overlap, which the build-once test needs.
    std::latch start(callers);
    // Slot of call i on thread t is t*calls+i; with 4 callers of 10 calls, thread 2's third call
    // writes index 22. Each thread owns its own slots, so no lock is needed.
    std::vector<int> codes(static_cast<size_t>(callers * calls));
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      // Capturing by reference is sound because every thread is joined before `codes` is returned;
      // `t` is copied.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < calls; ++i)
          codes[static_cast<size_t>(t * calls + i)] = Get(client, port);
      });
    }
    for (auto& thread : threads) thread.join();
    return codes;
  }
};

// Eight threads make their very first call at the same moment; the transport must still be built
// only once.
TEST_F(TransportTest, ConcurrentFirstCallsBuildTheTransportOnce) {
  PlatformSimProcess& sim = StartSim();
  HttpsClient client(Config(sim.port()));

  std::vector<int> codes = GetConcurrently(client, sim.port(), 8, 1);

  EXPECT_EQ(client.transports_built(), 1);
  EXPECT_THAT(codes, ::testing::Each(200));
}

// A key that does not match the certificate fails the build. The failure must not be cached: once
// the key is replaced, the next call builds the transport.
TEST_F(TransportTest, FailedBuildIsTriedAgainByTheNextCall) {
  PlatformSimProcess& sim = StartSim();
  const fs::path material = dir_ / "material";
  fs::create_directories(material);
  fs::copy_file(PlatformCertDir() / "client.pem", material / "client.pem");
  // The simulator's server key does not belong to the client certificate.
  fs::copy_file(PlatformCertDir() / "sim-server.key", material / "client.key");
  ClientConfig config = Config(sim.port());
  config.cert_file = material / "client.pem";
  config.key_file = material / "client.key";
  HttpsClient client(config);

  ResponsePack pack =
      client.PostForm("localhost", sim.port(), "/rpaLogin", kVersionHeader, {{"name", {"demo"}}});
  EXPECT_EQ(pack.Code, 500);
  EXPECT_EQ(pack.Data, "");
  EXPECT_EQ(client.transports_built(), 0);
  EXPECT_THAT(LogText(), HasSubstr("LoadX509keypair err: tls: private key does not match"));
  // No record at the simulator: the failed build stopped the request before anything was sent.
  EXPECT_TRUE(sim.Records().empty());

  fs::copy_file(PlatformCertDir() / "client.key", material / "client.key",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(Get(client, sim.port()), 200);
  // The second call reuses the transport built by the first, so the count stays 1.
  EXPECT_EQ(Get(client, sim.port()), 200);
  EXPECT_EQ(client.transports_built(), 1);
}

TEST_F(TransportTest, UnreadableKeyMaterial) {
  struct Case {
    std::string name;
    // A pointer to member lets one loop aim each of the three file fields at the same missing
    // file, while the other two stay valid from Config.
    fs::path ClientConfig::*file;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ca", &ClientConfig::ca_file, "ReadFile err:open "},
      {"certificate", &ClientConfig::cert_file, "program corrupt!open "},
      {"key", &ClientConfig::key_file, "program corrupt!open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = Config(1);
    config.*(c.file) = dir_ / "missing.pem";
    // For the CA case this is "ReadFile err:open " followed by the path and ": No such file or
    // directory".
    const std::string expected =
        c.line + (dir_ / "missing.pem").string() + ": No such file or directory";

    // The service cannot work without it: the failure goes to its latch, which keeps the
    // first one, and the process goes on to end from its entry.
    FatalLatch fatal;
    // Counts the latch's wake callbacks; the failure must wake it exactly once.
    int wakes = 0;
    fatal.SetWake([&wakes] { ++wakes; });
    config.fatal = &fatal;
    size_t log_before = LogText().size();
    HttpsClient service(config);
    EXPECT_EQ(service.SharedTransport(), nullptr);
    // Port 1 is never contacted, because the transport was never built.
    EXPECT_EQ(service.Get("localhost", 1, "/x", {}).Code, 500);
    std::optional<Error> failure = fatal.Get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, expected);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(LogText().substr(log_before), "");  // the entry writes the line

    // A client without a latch answers 500, sends nothing and logs the failure.
    log_before = LogText().size();
    // Same broken config without a latch: the failure now has to reach the log instead.
    config.fatal = nullptr;
    HttpsClient lenient(config);
    EXPECT_EQ(lenient.SharedTransport(), nullptr);
    EXPECT_EQ(lenient.Get("localhost", 1, "/x", {}).Code, 500);
    EXPECT_THAT(LogText().substr(log_before), HasSubstr(expected));
  }
}

TEST_F(TransportTest, ConnectionsAreReusedAcrossCallsAndThreads) {
  PlatformSimProcess& sim = StartSim();
  HttpsClient client(Config(sim.port()));

  // One after another, each call on a thread of its own: one connection for all.
  for (int i = 0; i < 6; ++i) {
    // Each thread is joined before the next one starts. The handle pool is shared, so calls from
    // different threads still use one connection.
    std::thread([&] { EXPECT_EQ(Get(client, sim.port()), 200); }).join();
  }
  EXPECT_EQ(sim.CallConnections(), 1u);
  EXPECT_EQ(client.SharedTransport()->connections_made(), 1);

  // Four callers at once: at most one connection each, reused for all their calls.
  std::vector<int> codes = GetConcurrently(client, sim.port(), 4, 10);
  EXPECT_THAT(codes, ::testing::Each(200));
  // Each concurrent caller holds at most one pooled handle at a time, so four callers need at most
  // four connections.
  EXPECT_LE(sim.CallConnections(), 4u);
  EXPECT_EQ(static_cast<int64_t>(sim.CallConnections()),
            client.SharedTransport()->connections_made());
}

TEST_F(TransportTest, RequestsWaitForAFreeConnectionAtTheHostLimit) {
  // Each answer is delayed by 300 ms, so all three calls are in flight at once and two must wait
  // at the limit of one.
  PlatformSimProcess& sim =
      StartSim(R"({"force_code": {"/checkRpaClientVersion": {"code": 200, "delay_ms": 300}}})");
  ClientConfig config = Config(sim.port());
  config.max_per_host = 1;
  HttpsClient client(config);

  std::vector<int> codes = GetConcurrently(client, sim.port(), 3, 1);

  EXPECT_THAT(codes, ::testing::Each(200));
  EXPECT_EQ(sim.CallConnections(), 1u);  // the waiting calls took the one connection in turn
}

TEST_F(TransportTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  PlatformSimProcess& sim = StartSim();
  ClientConfig config = Config(sim.port());
  config.idle_timeout = std::chrono::seconds(1);
  HttpsClient client(config);

  EXPECT_EQ(Get(client, sim.port()), 200);
  EXPECT_EQ(Get(client, sim.port()), 200);
  EXPECT_EQ(sim.CallConnections(), 1u);
  // 2.2 s is more than twice the 1 s idle timeout, so the pooled connection must have been closed
  // before the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Get(client, sim.port()), 200);
  EXPECT_EQ(sim.CallConnections(), 2u);
}

// A TCP listener that accepts connections and never says a word; `head` receives what the
// first client sent up to its blank line.
class SilentListener {
 public:
  // Port 0 gives a free ephemeral port. Only one accept is posted, so only the first client is
  // taken.
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      // The socket is kept in the member so the connection stays open and silent instead of being
      // closed.
      socket_.emplace(std::move(socket));
      // Errors are ignored. Whatever arrives, up to and past the blank line, stays in buffer_ for
      // head().
      asio::async_read_until(*socket_, buffer_, "\r\n\r\n", [](std::error_code, size_t) {});
    });
    // run_for bounds the thread at 60 s, even if stop is never called.
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(60)); });
  }
  ~SilentListener() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Stops and joins the I/O thread first, so buffer_ is no longer being written while it is read.
  std::string head() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    return std::string(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::socket> socket_;
  asio::streambuf buffer_;
  std::thread thread_;
};

// The listener completes TCP but never answers the ClientHello, so only the 200 ms handshake limit
// can end the call.
TEST_F(TransportTest, StalledTlsHandshakeHitsItsOwnTimeout) {
  SilentListener listener;
  ClientConfig config = Config(listener.port());
  config.tls_handshake_timeout = std::chrono::milliseconds(200);
  HttpsClient client(config);

  ::testing::internal::CaptureStdout();
  ResponsePack pack = client.Get("127.0.0.1", listener.port(), "/x", {});
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(pack.Code, 500);
  // The error text begins with the method and URL, as RoundTrip's errors do.
  EXPECT_THAT(out, HasSubstr("http get error: Get \"https://127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("TLS handshake timeout"));
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Remembers any previous value. A null `value` unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the old value, or unsets the variable if it had none.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Stored as a pointer, not copied, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Both spellings of the proxy variable are set and both spellings of no_proxy are removed. A
// loopback host must still go direct, while any other host goes through the proxy.
TEST_F(TransportTest, ProxyComesFromTheEnvironmentExceptForLoopback) {
  PlatformSimProcess& sim = StartSim();
  SilentListener proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv https_proxy("https_proxy", proxy_url.c_str());
  ScopedEnv https_proxy_upper("HTTPS_PROXY", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  ClientConfig config = Config(sim.port());
  // The proxy never answers, so this 1 s limit is what ends the proxied call.
  config.request_timeout = std::chrono::seconds(1);
  HttpsClient client(config);

  EXPECT_EQ(Get(client, sim.port()), 200);  // loopback: straight to the simulator
  ::testing::internal::CaptureStdout();
  // Expected to fail with 500. Standard output is captured only to keep the failure line out of
  // the test output.
  EXPECT_EQ(client.Get("platform.example", 5443, "/x", {}).Code, 500);
  ::testing::internal::GetCapturedStdout();
  // head() stops the listener. A CONNECT line proves the request was tunneled through the proxy.
  EXPECT_THAT(proxy.head(), ::testing::StartsWith("CONNECT platform.example:5443 HTTP/1.1\r\n"));
}

// nginx with mutual TLS and HTTP/2 on a free port, answering with the method and protocol it
// saw. `installed()` is false when there is no nginx; `port()` is 0 when it did not start.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir) {
    // Looks on PATH first and falls back to the usual system path.
    fs::path nginx = boost::process::search_path("nginx");
    if (nginx.empty()) nginx = "/usr/sbin/nginx";
    if (!fs::exists(nginx)) return;
    installed_ = true;
    {
      // Both acceptors bind free ports and release them when the block ends, so nginx can take
      // those ports.
      asio::io_context io;
      asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::acceptor plain_probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = probe.local_endpoint().port();
      plain_port_ = plain_probe.local_endpoint().port();
    }
    const fs::path certs = PlatformCertDir();
    fs::create_directories(dir);
    // Placeholders: {0} working dir, {1} TLS port, {2} certificate dir, {3} plain port; doubled
    // braces are literal braces for fmt. /hop2 goes through 302, then 301, to /echo; /loop
    // redirects to itself; /downgrade points at the plain-HTTP server.
    WriteText(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
error_log {0}/error.log;
pid {0}/nginx.pid;
events {{}}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate {2}/sim-server.pem;
    ssl_certificate_key {2}/sim-server.key;
    ssl_client_certificate {2}/ca.crt;
    ssl_verify_client on;
    absolute_redirect off;
    location = /echo {{ return 200 "$request_method $server_protocol"; }}
    location = /hop2 {{ return 302 /hop1; }}
    location = /hop1 {{ return 301 /echo; }}
    location = /keep {{ return 307 /echo; }}
    location = /loop {{ return 302 /loop; }}
    location = /downgrade {{ return 302 http://127.0.0.1:{3}/echo; }}
  }}
  server {{
    listen 127.0.0.1:{3};
    access_log {0}/plain-access.log;
    location = /echo {{ return 200 "$request_method $server_protocol in the clear"; }}
  }}
}}
)",
                                              dir.string(), port_, certs.string(), plain_port_));
    // -p makes nginx resolve its relative paths under `dir`. stderr goes to a file that errors()
    // reads.
    child_ = boost::process::child(nginx, "-c", (dir / "nginx.conf").string(), "-p", dir.string(),
                                   boost::process::std_out > boost::process::null,
                                   boost::process::std_err > (dir / "stderr").string());
    // Ready once it accepts connections; an nginx that has ended will not be.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code running_ec;
    // Stops early if nginx has already exited, for example on a bad config.
    while (child_.running(running_ec) && std::chrono::steady_clock::now() < deadline) {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Port 0 tells the test that nginx did not start.
    port_ = 0;
  }
  ~Nginx() {
    std::error_code ec;
    // Terminates nginx if it is still running, then waits so the child is reaped.
    if (child_.valid() && child_.running(ec)) child_.terminate(ec);
    if (child_.valid()) child_.wait(ec);
  }
  bool installed() const { return installed_; }
  int port() const { return port_; }
  // What nginx said about its start.
  std::string errors() const { return ReadText(dir_ / "stderr") + ReadText(dir_ / "error.log"); }
  // Plain HTTP, reached only by the "/downgrade" redirect; its access log is "plain-access.log".
  int plain_port() const { return plain_port_; }

 private:
  fs::path dir_;
  bool installed_ = false;
  int port_ = 0;
  int plain_port_ = 0;
  boost::process::child child_;
};

TEST_F(TransportTest, Http2AndRedirectsAgainstARealServer) {
  Nginx nginx(dir_ / "nginx");
  // Skipped rather than failed on machines without nginx.
  if (!nginx.installed()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_NE(nginx.port(), 0) << "nginx did not start: " << nginx.errors();
  HttpsClient client(Config(nginx.port()));
  const FormValues form = {{"a", {"1"}}};
  struct Case {
    std::string method;
    std::string path;
    int code;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"GET", "/echo", 200, "GET HTTP/2.0"},
      {"POST", "/echo", 200, "POST HTTP/2.0"},
      {"GET", "/hop2", 200, "GET HTTP/2.0"},
      {"POST", "/hop2", 200, "GET HTTP/2.0"},   // 302 and 301 turn a POST into a GET
      {"POST", "/keep", 200, "POST HTTP/2.0"},  // 307 keeps method and body
      {"GET", "/loop", 500, ""},                // more than 10 redirects in a row
      {"GET", "/downgrade", 500, ""},           // to plain HTTP: not followed
      {"POST", "/downgrade", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A GET reports its failure on standard output, a POST in the service log.
    const size_t log_before = LogText().size();
    ::testing::internal::CaptureStdout();
    ResponsePack pack = c.method == "GET"
                            ? client.Get("localhost", nginx.port(), c.path, {})
                            : client.PostForm("localhost", nginx.port(), c.path, {}, form);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Failures can land on either channel, so both are searched together.
    out += LogText().substr(log_before);
    EXPECT_EQ(pack.Code, c.code);
    EXPECT_EQ(pack.Data, c.data);
    if (c.path == "/loop") {
      EXPECT_THAT(out, HasSubstr("Maximum (10) redirects followed"));
    } else if (c.path == "/downgrade") {
      EXPECT_THAT(out, HasSubstr("Protocol \"http\" not supported or disabled in libcurl"));
    }
  }
  // Nothing reached the plain listener: the downgrade was refused before connecting.
  std::error_code ec;
  // With an error code, file_size returns static_cast<uintmax_t>(-1) on failure, so this also
  // requires the access log to exist.
  EXPECT_EQ(fs::file_size(dir_ / "nginx" / "plain-access.log", ec), 0u);
  // All eight cases, redirects included, share one HTTP/2 connection.
  EXPECT_EQ(client.SharedTransport()->connections_made(), 1);  // one connection for all
}

}  // namespace
}  // namespace tally::http
