// Resident memory of the HTTPS server holding many connections, each at the most header state
// its limits allow:
//
//   http_memory_bench [connections=1024]
//   http_memory_bench serve CERT_DIR CONNECTIONS PORT_FILE   (the server; not for direct use)
//
// For each protocol a fresh process runs the server as tallyd runs it (default Limits,
// the cap raised to the connections asked for when it is below) and this process opens the
// connections with the desktop client's certificate. Each connection then holds:
//
//   HTTP/1.1  one request whose header section stops just short of max_header_bytes and is
//             never finished;
//   HTTP/2    max_connection_header_bytes / max_header_bytes streams, each with a header list
//             of max_header_bytes as the protocol counts it, whose bodies never come.
//
// It prints the child's resident memory idle, with the connections established (TLS only)
// and with the header state held, and the growth per connection. It asserts nothing.
#define BOOST_PROCESS_USE_STD_FS 1

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/read_file.h"
#include "service/http/middleware.h"
#include "service/http/server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bp = boost::process;
using namespace std::chrono_literals;
using tally::httpd::Limits;

using TlsClient = asio::ssl::stream<asio::ip::tcp::socket>;

// HPACK's per-field overhead, as the server counts a header list.
constexpr size_t kFieldOverhead = 32;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "http_memory_bench: %s\n", message.c_str());
  std::exit(1);
}

// The server in this process until it is killed; its port goes to `port_file`.
[[noreturn]] void Serve(const fs::path& certs, size_t connections, const fs::path& port_file) {
  using namespace tally::httpd;
  if (!tally::Log::Get().OpenFile("/dev/null")) Die("cannot open the log");
  tally::ThreadPool pool(HandlerPoolOptions());
  IPRateLimiter limiter;
  TlsMaterial material;
  material.cert_chain_pem = tally::ReadWholeFile(certs / "localhost/server.pem").value();
  material.key_pem = tally::ReadWholeFile(certs / "localhost/server.key").value();
  material.client_ca_pem = tally::ReadWholeFile(certs / "localhost/ca.crt").value();
  std::vector<Route> routes = {
      {"/echo", {}, [](const HttpRequest& req, HttpResponse& res) { res.Write(req.body); }}};
  ServerOptions options;
  options.limits.max_connections = std::max(options.limits.max_connections, connections);
  HttpsServer server(options, material, ServeRoutes(std::move(routes), limiter), pool,
                     limiter);
  server.Start();
  if (!server.WaitUntilListening()) Die("the server did not start");
  {
    std::ofstream out(port_file.string() + ".tmp");
    out << server.port();
    if (!out) Die("cannot write " + port_file.string());
  }
  fs::rename(port_file.string() + ".tmp", port_file);
  for (;;) std::this_thread::sleep_for(1h);
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  Die("no VmRSS for the server");
}

// The resident memory once it has stopped moving: the server takes what was sent at its own
// pace. At most 60 s.
long SettledRssKiB(pid_t pid) {
  long last = RssKiB(pid);
  int steady = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       steady < 5 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    long now = RssKiB(pid);
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// The header section of an HTTP/1.1 request of `size` bytes without its closing blank line.
std::string Http1Head(size_t size) {
  std::string head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  head.append(size - head.size() - 2, 'p');
  head += "\r\n";
  return head;
}

// The client's connection preface and the header blocks of `streams` POST requests, each a
// header list of `list_bytes` as the server counts it, their bodies left to come.
std::string Http2Streams(size_t streams, size_t list_bytes) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cbs, nullptr);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string post = "POST", https = "https", host = "localhost", path = "/echo";
  auto nv = [](const char* n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n),
                      v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  size_t fixed = 0;
  for (auto [n, v] : {std::pair{":method", &post}, std::pair{":scheme", &https},
                      std::pair{":authority", &host}, std::pair{":path", &path}}) {
    fixed += std::strlen(n) + v->size() + kFieldOverhead;
  }
  const std::string pad(list_bytes - fixed - std::strlen("x-pad") - kFieldOverhead, 'p');
  nghttp2_nv fields[] = {nv(":method", post), nv(":scheme", https), nv(":authority", host),
                         nv(":path", path), nv("x-pad", pad)};
  nghttp2_data_provider body;
  body.source.ptr = nullptr;
  body.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
  for (size_t i = 0; i < streams; ++i) {
    if (nghttp2_submit_request(session, nullptr, fields, std::size(fields), &body, nullptr) < 0) {
      Die("nghttp2 refused a request");
    }
  }
  std::string wire;
  const uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
    wire.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  nghttp2_session_del(session);
  return wire;
}

struct Figures {
  long idle = 0, established = 0, held = 0;
};

Figures Measure(const fs::path& dir, const fs::path& certs, size_t connections, bool http2) {
  const fs::path port_file = dir / (http2 ? "h2.port" : "h1.port");
  bp::child server(
      bp::exe = fs::read_symlink("/proc/self/exe").string(),
      bp::args = {"serve", certs.string(), std::to_string(connections), port_file.string()});
  for (auto end = std::chrono::steady_clock::now() + 30s;
       !fs::exists(port_file) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  if (!fs::exists(port_file)) Die("the server did not report its port");
  const int port = std::stoi(tally::ReadWholeFile(port_file).value());
  const pid_t child = server.id();

  Figures f;
  f.idle = SettledRssKiB(child);
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.use_certificate_chain_file((certs / "cert/client.pem").string());
  ctx.use_private_key_file((certs / "cert/client.key").string(), asio::ssl::context::pem);
  const std::string alpn = http2 ? std::string("\x02h2", 3) : std::string("\x08http/1.1", 9);
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (size_t i = 0; i < connections; ++i) {
    auto c = std::make_unique<TlsClient>(io, ctx);
    SSL_set_alpn_protos(c->native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
    c->lowest_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    c->handshake(asio::ssl::stream_base::client);
    clients.push_back(std::move(c));
  }
  f.established = SettledRssKiB(child);

  const Limits limits;
  const std::string wire =
      http2 ? Http2Streams(limits.max_connection_header_bytes / limits.max_header_bytes,
                           limits.max_header_bytes)
            : Http1Head(limits.max_header_bytes - 64);
  for (auto& c : clients) asio::write(*c, asio::buffer(wire));
  f.held = SettledRssKiB(child);

  server.terminate();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "serve") {
    Serve(argv[2], std::strtoul(argv[3], nullptr, 10), argv[4]);
  }
  const size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  if (connections == 0) Die("usage: http_memory_bench [connections=1024]");
  fs::path dir = fs::temp_directory_path() / ("http_memory_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path certs = dir / "certs";
  if (bp::system(bp::exe = std::string(TALLY_SOURCE_DIR) + "/scripts/provision-certs",
                 bp::args = {certs.string()}, bp::std_out > bp::null) != 0) {
    Die("provision-certs failed");
  }
  const Limits limits;
  std::printf(
      "HTTPS server resident memory, %zu connections (mutual TLS, default limits: "
      "%zu header bytes per request, %zu per HTTP/2 connection)\n",
      connections, limits.max_header_bytes, limits.max_connection_header_bytes);
  std::printf("%-9s %9s %16s %9s %12s %9s\n", "protocol", "idle MiB", "established MiB", "KiB/conn",
              "headers MiB", "KiB/conn");
  for (bool http2 : {false, true}) {
    Figures f = Measure(dir, certs, connections, http2);
    auto per = [&](long from, long to) { return static_cast<double>(to - from) / connections; };
    std::printf("%-9s %9.1f %16.1f %9.1f %12.1f %9.1f\n", http2 ? "HTTP/2" : "HTTP/1.1",
                f.idle / 1024.0, f.established / 1024.0, per(f.idle, f.established),
                f.held / 1024.0, per(f.established, f.held));
  }
  fs::remove_all(dir);
  return 0;
}
