// Figures of the HTTPS server beside nginx, both with mutual TLS and the same certificates,
// both answering one static JSON body of the same bytes:
//
//   http_bench [clients=400] [concurrency=16]
//
// Our side is a child process running the server as tallyd runs it (router, Middleware as its
// gate with log lines and rate limiter, handler pool) with two routes that answer the body:
// "/isWatching" declared as answering from memory, as tallyd declares it (served on the
// connection's strand), and "/pooled" on the handler pool, as every route that may wait; nginx
// serves the body from a file. For HTTP/2 (10 streams at once per connection) and HTTP/1.1
// (10 requests in turn per kept-alive connection) it prints requests/s and latency
// percentiles of each (the median of five rotating rounds), ours as ratios of nginx's beside
// the goals, then our process's CPU use while idle and its resident memory.
//
//   http_bench serve CERT_DIR BODY_FILE LOG_FILE PORT_FILE   (the child; not for direct use)
//   http_bench load URL CERT_DIR h2|h1 CLIENTS CONCURRENCY     (load only, any server)
#define BOOST_PROCESS_USE_STD_FS 1

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench/http/load.h"
#include "bench/http/tls_probe.h"
#include "common/log.h"
#include "common/read_file.h"
#include "service/http/middleware.h"
#include "service/http/server.h"

namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;
using namespace std::chrono_literals;
using tally::bench::LoadOptions;
using tally::bench::LoadResult;

// The answer of "/isWatching" without a valid token, as the local API writes it.
constexpr char kBody[] =
    "{\"code\":20102,\"msg\":\"\xe7\x94\xa8\xe6\x88\xb7\xe6\x9c\xaa\xe7\x99\xbb\xe5\xbd\x95\","
    "\"requestid\":\"isWatching@123456789\"}";
constexpr size_t kBodySize = sizeof(kBody) - 1;
constexpr int kRequestsPerClient = 10;  // the burst of one connection's bucket
constexpr int kRounds = 5;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "http_bench: %s\n", message.c_str());
  std::exit(1);
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) Die("cannot write " + path.string());
}

int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

// Our server in this process until it is killed.
int Serve(const fs::path& certs, const fs::path& body_file, const fs::path& log_file,
          const fs::path& port_file) {
  using namespace tally::httpd;
  if (!tally::Log::Get().OpenFile(log_file.string())) Die("cannot open " + log_file.string());
  std::string body = tally::ReadWholeFile(body_file).value();
  tally::ThreadPool pool(HandlerPoolOptions());
  IPRateLimiter limiter;
  TlsMaterial material;
  material.cert_chain_pem = tally::ReadWholeFile(certs / "localhost/server.pem").value();
  material.key_pem = tally::ReadWholeFile(certs / "localhost/server.key").value();
  material.client_ca_pem = tally::ReadWholeFile(certs / "localhost/ca.crt").value();
  auto answer = [body](const HttpRequest&, HttpResponse& res) {
    res.headers.Set("Content-Type", "application/json; charset=utf-8");
    res.Write(body);
  };
  Route from_memory{"/isWatching", {}, answer};
  from_memory.answers_from_memory = true;
  std::vector<Route> routes = {from_memory, {"/pooled", {}, answer}};
  HttpsServer server(ServerOptions{}, material, ServeRoutes(std::move(routes), limiter), pool,
                     limiter);
  server.Start();
  if (!server.WaitUntilListening()) Die("our server did not start");
  WriteFile(port_file.string() + ".tmp", std::to_string(server.port()));
  fs::rename(port_file.string() + ".tmp", port_file);
  for (;;) std::this_thread::sleep_for(1h);
}

std::string NginxConf(const fs::path& dir, const fs::path& certs, int port) {
  std::ostringstream c;
  c << "worker_processes auto;\n"
    << "pid " << (dir / "nginx.pid").string() << ";\n"
    << "error_log " << (dir / "nginx-error.log").string() << ";\n"
    << "events { worker_connections 4096; }\n"
    << "http {\n"
    << "  access_log " << (dir / "nginx-access.log").string() << ";\n"
    << "  client_body_temp_path " << (dir / "nginx-tmp").string() << ";\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << " ssl http2;\n"
    << "    ssl_certificate " << (certs / "localhost/server.pem").string() << ";\n"
    << "    ssl_certificate_key " << (certs / "localhost/server.key").string() << ";\n"
    << "    ssl_client_certificate " << (certs / "localhost/ca.crt").string() << ";\n"
    << "    ssl_verify_client on;\n"
    // Debian's nginx offers TLS 1.2 alone unless told, and OpenSSL's two tickets per
    // connection unless told: the same protocol and ticket count as ours.
    << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
    << "    ssl_conf_command NumTickets 1;\n"
    << "    location = /isWatching {\n"
    << "      default_type \"application/json; charset=utf-8\";\n"
    << "      alias " << (dir / "body.json").string() << ";\n"
    << "    }\n"
    << "    location = /pooled {\n"
    << "      default_type \"application/json; charset=utf-8\";\n"
    << "      alias " << (dir / "body.json").string() << ";\n"
    << "    }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

bool WaitForPort(int port, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Clock ticks of user and system time of a process (/proc reports them in 1/100 s).
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A process's ticks together with those of its children (nginx: the master and its workers).
long TreeCpuTicks(int pid) {
  long ticks = CpuTicks(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  while (in >> child) ticks += CpuTicks(child);
  return ticks;
}

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The rounds of one server: requests/s of each, latencies and server CPU of all.
struct Series {
  std::vector<double> rps;
  LoadResult pooled;
  long ticks = 0;  // server CPU, 1/100 s

  void Add(const LoadResult& r, long cpu_ticks) {
    rps.push_back(r.RequestsPerSecond());
    pooled.requests += r.requests;
    pooled.ok += r.ok;
    pooled.throttled += r.throttled;
    pooled.failed += r.failed;
    pooled.latency_ms.insert(pooled.latency_ms.end(), r.latency_ms.begin(), r.latency_ms.end());
    ticks += cpu_ticks;
  }
  double CpuMsPerConnection() const {
    return ticks * 10.0 * kRequestsPerClient / std::max(1L, pooled.requests);
  }
  bool Clean() const { return pooled.throttled == 0 && pooled.failed == 0; }
  double MedianRps() const {
    std::vector<double> v = rps;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

void PrintRow(const char* name, const Series& s) {
  const LoadResult& r = s.pooled;
  std::printf(
      "  %-13s %7.0f req/s   p50 %7.2f ms   p90 %7.2f ms   p99 %7.2f ms   "
      "server CPU %5.2f ms/connection   (%ld ok, %ld x 429, %ld failed)\n",
      name, s.MedianRps(), r.Percentile(50), r.Percentile(90), r.Percentile(99),
      s.CpuMsPerConnection(), r.ok, r.throttled, r.failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "serve") {
    return Serve(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc == 7 && std::string(argv[1]) == "load") {
    // Load alone against a server already running (for profiling it, or a running tallyd).
    LoadOptions o;
    o.url = argv[2];
    fs::path certs = argv[3];
    o.http2 = std::string(argv[4]) == "h2";
    o.clients = std::atoi(argv[5]);
    o.concurrency = std::atoi(argv[6]);
    o.requests_per_client = kRequestsPerClient;
    o.ca_file = (certs / "localhost/ca.crt").string();
    o.cert_file = (certs / "cert/client.pem").string();
    o.key_file = (certs / "cert/client.key").string();
    LoadResult r = tally::bench::RunLoad(o, std::nullopt);
    std::printf("%.0f req/s, p50 %.2f ms, p99 %.2f ms, %ld of %ld with status 200, %ld x 429\n",
                r.RequestsPerSecond(), r.Percentile(50), r.Percentile(99), r.ok, r.requests,
                r.throttled);
    return 0;
  }
  int clients = argc > 1 ? std::atoi(argv[1]) : 400;
  int concurrency = argc > 2 ? std::atoi(argv[2]) : 16;
  if (clients <= 0 || concurrency <= 0) Die("usage: http_bench [clients] [concurrency]");

  fs::path dir =
      fs::temp_directory_path() / ("http-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(dir / "nginx-tmp");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::path certs = dir / "certs";
  if (bp::system(bp::exe = std::string(TALLY_SOURCE_DIR) + "/scripts/provision-certs",
                 bp::args = {certs.string()}, bp::std_out > bp::null) != 0) {
    Die("provision-certs failed");
  }
  WriteFile(dir / "body.json", kBody);
  fs::permissions(dir / "body.json", fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);

  // Our server.
  fs::path port_file = dir / "ours.port";
  bp::child ours(bp::exe = fs::read_symlink("/proc/self/exe").string(),
                 bp::args = {"serve", certs.string(), (dir / "body.json").string(),
                             (dir / "rpa.log").string(), port_file.string()});
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (!fs::exists(port_file)) Die("our server did not report its port");
  int our_port = std::stoi(tally::ReadWholeFile(port_file).value());
  long rss_at_start = RssKiB(ours.id());

  // nginx.
  int nginx_port = FreePort();
  WriteFile(dir / "nginx.conf", NginxConf(dir, certs, nginx_port));
  std::vector<std::string> nginx_args = {"-p", dir.string(),
                                         "-c", (dir / "nginx.conf").string(),
                                         "-e", (dir / "nginx-error.log").string()};
  std::vector<std::string> start_args = nginx_args;
  start_args.insert(start_args.end(), {"-g", "daemon off;"});
  bp::child nginx(bp::exe = "/usr/sbin/nginx", bp::args = start_args);
  if (!WaitForPort(nginx_port, 30s)) Die("nginx did not start; see " + dir.string());

  // Same protocol, same number of certificates sent, same tickets: else the comparison is void.
  std::string client_ca = (certs / "localhost/ca.crt").string();
  std::string client_cert = (certs / "cert/client.pem").string();
  std::string client_key = (certs / "cert/client.key").string();
  tally::bench::TlsProbe probes[2] = {
      tally::bench::ProbeTls(our_port, "/isWatching", client_ca, client_cert, client_key),
      tally::bench::ProbeTls(nginx_port, "/isWatching", client_ca, client_cert, client_key)};
  const char* names[2] = {"ours", "nginx"};
  for (int i = 0; i < 2; ++i) {
    const auto& p = probes[i];
    if (!p.ok) Die(std::string(names[i]) + " probe failed: " + p.error);
    std::printf("%-5s TLS: %s, %d certificate(s) sent, %d session ticket(s) per connection\n",
                names[i], p.version.c_str(), p.server_certificates, p.session_tickets);
  }
  bool void_run = probes[0].version != probes[1].version ||
                  probes[0].session_tickets != probes[1].session_tickets;
  if (void_run) std::printf("VOID: the servers differ in protocol or session tickets\n");

  std::printf(
      "HTTPS with mutual TLS, %zu-byte JSON body, %d clients (a fresh connection each, "
      "%d requests per connection), %d at a time\n",
      kBodySize, clients, kRequestsPerClient, concurrency);
  std::vector<std::string> goal_lines;
  auto fmt = [](const char* proto, const char* what, double ratio, bool met) {
    char line[160];
    std::snprintf(line, sizeof line, "%-8s %-20s %.2f  %s", proto, what, ratio,
                  met ? "met" : "NOT MET");
    return std::string(line);
  };
  for (bool http2 : {true, false}) {
    LoadOptions o;
    o.http2 = http2;
    o.clients = clients;
    o.concurrency = concurrency;
    o.requests_per_client = kRequestsPerClient;
    o.ca_file = client_ca;
    o.cert_file = client_cert;
    o.key_file = client_key;
    auto run = [&](int port, const char* path, int n) {
      LoadOptions x = o;
      x.clients = n;
      x.url = "https://localhost:" + std::to_string(port) + path;
      return tally::bench::RunLoad(x, kBodySize);
    };
    run(our_port, "/isWatching", concurrency);  // warm-up
    run(our_port, "/pooled", concurrency);
    run(nginx_port, "/isWatching", concurrency);
    // The machine is shared: each round measures the three in a rotating order, and each
    // figure is the median round (latencies are pooled over the rounds).
    Series strand_s, pool_s, nginx_s;
    auto measure_ours = [&](Series& series, const char* path) {
      long t0 = CpuTicks(ours.id());
      LoadResult r = run(our_port, path, clients);
      series.Add(r, CpuTicks(ours.id()) - t0);
    };
    auto measure_nginx = [&] {
      long t0 = TreeCpuTicks(nginx.id());
      LoadResult r = run(nginx_port, "/isWatching", clients);
      nginx_s.Add(r, TreeCpuTicks(nginx.id()) - t0);
    };
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        switch ((round + k) % 3) {
          case 0: measure_ours(strand_s, "/isWatching"); break;
          case 1: measure_ours(pool_s, "/pooled"); break;
          default: measure_nginx(); break;
        }
      }
    }
    const char* proto = http2 ? "HTTP/2" : "HTTP/1.1";
    std::printf("%s\n", http2 ? "HTTP/2 (multiplexed streams)" : "HTTP/1.1 (keep-alive)");
    PrintRow("ours, strand", strand_s);
    PrintRow("ours, pool", pool_s);
    PrintRow("nginx", nginx_s);
    if (!strand_s.Clean() || !pool_s.Clean() || !nginx_s.Clean()) {
      void_run = true;
      std::printf("  VOID: a round had failed or 429 answers\n");
    }
    auto ratios = [&](const char* name, const Series& s, bool goals) {
      const double throughput = s.MedianRps() / nginx_s.MedianRps();
      const double cpu = s.CpuMsPerConnection() / nginx_s.CpuMsPerConnection();
      const double p99 = s.pooled.Percentile(99) / nginx_s.pooled.Percentile(99);
      std::printf(
          "  ratio %-12s throughput %.2f of nginx's%s, server CPU per connection %.2f times "
          "nginx's%s, p99 %.2f times nginx's%s\n",
          name, throughput, goals ? " (goal >= 1.0)" : "", cpu, goals ? " (goal <= 1.0)" : "",
          p99, goals ? " (goal <= 1.0)" : "");
      if (goals) {
        goal_lines.push_back(fmt(proto, "throughput", throughput, throughput >= 1.0));
        goal_lines.push_back(fmt(proto, "CPU per connection", cpu, cpu <= 1.0));
        goal_lines.push_back(fmt(proto, "p99", p99, p99 <= 1.0));
      }
    };
    ratios("ours, strand", strand_s, true);
    ratios("ours, pool", pool_s, false);
  }
  std::printf("goals (the route answering from memory beside nginx):\n");
  for (const std::string& line : goal_lines) std::printf("  %s\n", line.c_str());

  // Idle: no connections, no requests.
  std::this_thread::sleep_for(1s);
  long before = CpuTicks(ours.id());
  std::this_thread::sleep_for(5s);
  long used = CpuTicks(ours.id()) - before;
  std::printf(
      "ours idle: %ld ticks of CPU in 5 s (1 tick = 10 ms); resident memory %ld KiB "
      "after start, %ld KiB after the load\n",
      used, rss_at_start, RssKiB(ours.id()));

  bp::system(
      bp::exe = "/usr/sbin/nginx", bp::args = [&] {
        auto a = nginx_args;
        a.insert(a.end(), {"-s", "stop"});
        return a;
      }());
  nginx.wait();
  ours.terminate();
  ours.wait();
  fs::remove_all(dir);
  return void_run ? 1 : 0;
}
