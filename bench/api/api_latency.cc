// Latency of local API requests with the desktop client certificate over HTTP/2, with p50,
// p99 and p99.9 of at least 2,000 samples per case, printed beside the machine's scheduling
// noise measured in the same run (the overshoot of a 1 ms sleep, sampled once per round), so
// that a reader can tell the service's tail from the machine's:
//  - a request with a valid token against the same request on tallyd_fixed_check (a build
//    whose token check gives a fixed verdict: the whole handler runs, the check costs nothing),
//    for "/isWatching" and for "/queryZipFiles" (page 1 of 10 rows), when --fixed-port is given;
//  - the main view's four loads sent at once ("/getFolders", "/isWatching",
//    "/queryZipFilesNumber", "/queryZipFiles" page 1), until the last answer, against one load
//    ("/queryZipFiles" page 1);
//  - "/queryZipFiles" for the last page (--last-page) against page 1, and the count
//    "/queryZipFilesNumber";
//  - the routes of "Where handlers run" (README): "/isWatching" with a token (above) and
//    without one (refused), both answered on the connection's strand, and "/stopWatching" and
//    "/startWatching", which stay on the handler pool. "/isAppInstalled" is the launcher's and
//    not reached here; http_bench measures a route of its kind.
// Goals, printed beside the ratios: token p99 <= 1.2x the fixed check's; four at once p99 <=
// 2x one load's. A missed goal prints where its time seems to go.
//
// The local API admits 5 requests per second per connection (bursts of 10), so the requests
// are spread over many connections (each an HTTP/2 connection of its own), each visited at most
// once a second: an unmeasured request first (no measured one meets a connection that has
// idled), then the measured ones. Every answer is checked for its HTTP status and envelope
// code, so a refused (429) or wrong answer shows; the requests of one round go one after the
// other, in an order that turns each round.
//
//   bench_api_latency --port P --cert-dir DIR --token T [--fixed-port P2 --fixed-token T2]
//                     [--samples 2000] [--connections 96] [--last-page N]
//
// Usually started by run_api_bench.py, which sets up both tallyd builds, the simulator and the
// archives.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string cert_dir;
  std::string token;
  int fixed_port = 0;  // tallyd_fixed_check with the same data, or 0
  std::string fixed_token;
  int samples = 2000;     // per case
  int connections = 96;   // per server
  int64_t last_page = 0;  // of 10 rows, when given: its figures beside page 1's
};

struct Request {
  std::string kind;  // the figure it counts into
  std::string path;  // with its query
  bool with_token = true;
  int expect_code = 200;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  Clock::time_point start;
  const Request* request = nullptr;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

class Connection {
 public:
  Connection(const Options& options, int port, std::string token)
      : options_(options), port_(port), token_(std::move(token)) {
    multi_ = curl_multi_init();
    // One connection, every request a stream on it.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  }
  ~Connection() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
  }

  // Sends the requests at once and waits for all; returns each one's time in milliseconds
  // (negative for a wrong answer) and the time until the last one ended.
  std::vector<double> Send(const std::vector<const Request*>& batch, double* all_ms) {
    std::vector<Transfer> transfers(batch.size());
    Clock::time_point begin = Clock::now();
    for (size_t i = 0; i < batch.size(); ++i) {
      Transfer& t = transfers[i];
      t.request = batch[i];
      t.easy = Easy();
      std::string url = fmt::format("https://localhost:{}{}", port_, batch[i]->path);
      curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
      if (batch[i]->with_token) {
        t.headers = curl_slist_append(nullptr, ("token: " + token_).c_str());
      }
      curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.body);
      curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
      t.start = Clock::now();
      curl_multi_add_handle(multi_, t.easy);
    }
    std::vector<double> ms(batch.size(), -1);
    size_t left = batch.size();
    while (left > 0) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t->start).count();
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        std::string want = fmt::format("{{\"code\":{},", t->request->expect_code);
        bool good = msg->data.result == CURLE_OK && status == 200 &&
                    t->body.compare(0, want.size(), want) == 0;
        if (!good && wrong_++ < 5) {
          std::fprintf(stderr, "unexpected answer to %s: curl %d, HTTP %ld, %.80s\n",
                       t->request->path.c_str(), msg->data.result, status, t->body.c_str());
        }
        ms[t - transfers.data()] = good ? elapsed : -1;
        curl_multi_remove_handle(multi_, t->easy);
        idle_.push_back(t->easy);
        curl_slist_free_all(t->headers);
        --left;
      }
      // A short wait: streams waiting to share the connection are moved on by curl's timers,
      // not by their socket, and a long wait here would count the generator's idling.
      if (left > 0) curl_multi_poll(multi_, nullptr, 0, 5, nullptr);
    }
    *all_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    return ms;
  }

  int wrong() const { return wrong_; }

 private:
  CURL* Easy() {
    CURL* easy = nullptr;
    if (!idle_.empty()) {
      easy = idle_.back();
      idle_.pop_back();
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
    }
    std::string dir = options_.cert_dir;
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, (dir + "/ca.crt").c_str());
    curl_easy_setopt(easy, CURLOPT_SSLCERT, (dir + "/client.pem").c_str());
    curl_easy_setopt(easy, CURLOPT_SSLKEY, (dir + "/client.key").c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    return easy;
  }

  const Options& options_;
  const int port_;
  const std::string token_;
  CURLM* multi_;
  std::vector<CURL*> idle_;
  int wrong_ = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port")
      o.port = std::atoi(value);
    else if (flag == "--cert-dir")
      o.cert_dir = value;
    else if (flag == "--token")
      o.token = value;
    else if (flag == "--fixed-port")
      o.fixed_port = std::atoi(value);
    else if (flag == "--fixed-token")
      o.fixed_token = value;
    else if (flag == "--samples")
      o.samples = std::atoi(value);
    else if (flag == "--connections")
      o.connections = std::atoi(value);
    else if (flag == "--last-page")
      o.last_page = std::atoll(value);
  }
  if (o.port == 0 || o.cert_dir.empty() || o.token.empty() || o.samples < 1 || o.connections < 1 ||
      (o.fixed_port != 0 && o.fixed_token.empty())) {
    std::fprintf(stderr,
                 "usage: %s --port P --cert-dir DIR --token T [--fixed-port P2 --fixed-token T2] "
                 "[--samples N] [--connections N] [--last-page N]\n",
                 argv[0]);
    std::exit(2);
  }
  return o;
}

// Connections to one server, visited in turn; a visit waits until the connection's bucket has
// refilled since its last visit.
class Pool {
 public:
  static constexpr auto kRest = std::chrono::milliseconds(1050);

  Pool(const Options& options, int port, const std::string& token) {
    for (int i = 0; i < options.connections; ++i) {
      conns_.push_back({std::make_unique<Connection>(options, port, token), Clock::time_point()});
    }
  }

  // Sends the unmeasured request, then `batch` at once; gives each one's time (negative for a
  // wrong answer) and, in `all_ms`, the time until the last one ended.
  std::vector<double> Visit(const Request& warm, const std::vector<const Request*>& batch,
                            double* all_ms) {
    Slot slot = std::move(conns_.front());
    conns_.pop_front();
    std::this_thread::sleep_until(slot.last + kRest);
    double unused = 0;
    slot.conn->Send({&warm}, &unused);
    std::vector<double> ms = slot.conn->Send(batch, all_ms);
    slot.last = Clock::now();
    conns_.push_back(std::move(slot));
    return ms;
  }

  int wrong() const {
    int n = 0;
    for (const Slot& s : conns_) n += s.conn->wrong();
    return n;
  }

 private:
  struct Slot {
    std::unique_ptr<Connection> conn;
    Clock::time_point last;
  };
  std::deque<Slot> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Pool main_pool(options, options.port, options.token);
  std::unique_ptr<Pool> fixed_pool;
  if (options.fixed_port != 0) {
    fixed_pool = std::make_unique<Pool>(options, options.fixed_port, options.fixed_token);
  }

  const std::string kOneLoad = "/queryZipFiles token";
  const std::string kFourLoads = "main view, 4 at once, token";
  const std::string kNoise = "machine: sleep 1 ms, overshoot";
  struct Case {
    std::string kind;
    std::vector<Request> requests;  // sent at once
    Pool* to;
  };
  std::vector<Case> cases;
  for (const char* path : {"/isWatching", "/queryZipFiles?page=1&page_size=10"}) {
    const std::string name = std::string(path).substr(0, std::string(path).find('?'));
    cases.push_back({name + " token", {{"", path, true, 200}}, &main_pool});
    if (fixed_pool) {
      cases.push_back({name + " token, check fixed", {{"", path, true, 200}}, fixed_pool.get()});
    }
  }
  const std::string kLastPage = "/queryZipFiles last page token";
  const std::string last_page =
      "/queryZipFiles?page=" + std::to_string(options.last_page) + "&page_size=10";
  if (options.last_page > 0) {
    cases.push_back({kLastPage, {{"", last_page, true, 200}}, &main_pool});
  }
  cases.push_back(
      {"/queryZipFilesNumber token", {{"", "/queryZipFilesNumber", true, 200}}, &main_pool});
  // Where handlers run: "/isWatching" answers on the connection's strand, its refusal of a
  // request without a token too; the watch switches stay on the handler pool (their answer
  // follows the registry write).
  cases.push_back({"/isWatching no token (refused)", {{"", "/isWatching", false, 20102}},
                   &main_pool});
  cases.push_back({"/stopWatching token", {{"", "/stopWatching", true, 200}}, &main_pool});
  cases.push_back({"/startWatching token", {{"", "/startWatching", true, 200}}, &main_pool});
  // The main view's four loads, as the page sends them when it opens.
  cases.push_back({kFourLoads,
                   {{"", "/getFolders", true, 200},
                    {"", "/isWatching", true, 200},
                    {"", "/queryZipFilesNumber", true, 200},
                    {"", "/queryZipFiles?page=1&page_size=10", true, 200}},
                   &main_pool});

  // Refused without a token: costs no token of the check, warms the connection.
  const Request warm = {"", "/isWatching", false, 20102};
  std::map<std::string, std::vector<double>> figures;
  const Clock::time_point began = Clock::now();
  for (int round = -1; round < options.samples; ++round) {  // round -1 warms up
    for (size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[(k + static_cast<size_t>(round + 1)) % cases.size()];
      std::vector<const Request*> batch;
      for (const Request& r : c.requests) batch.push_back(&r);
      double all = 0;
      std::vector<double> each = c.to->Visit(warm, batch, &all);
      bool good = std::all_of(each.begin(), each.end(), [](double v) { return v >= 0; });
      if (round >= 0 && good) figures[c.kind].push_back(all);
    }
    // The machine's own noise, sampled between the requests of the same run.
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double slept = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (round >= 0) figures[kNoise].push_back(slept - 1.0);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  std::printf(
      "%d rounds in %.0f s; %d connections per server, each visited at most once a "
      "second\n",
      options.samples, seconds, options.connections);
  std::printf("%-36s %6s %9s %9s %9s %9s\n", "case (ms)", "n", "p50", "p99", "p99.9", "max");
  auto row = [&](const std::string& kind) {
    const std::vector<double>& v = figures[kind];
    if (v.empty()) return;
    std::printf("%-36s %6zu %9.3f %9.3f %9.3f %9.3f\n", kind.c_str(), v.size(), Percentile(v, 0.5),
                Percentile(v, 0.99), Percentile(v, 0.999), *std::max_element(v.begin(), v.end()));
  };
  row(kNoise);
  for (const auto& [kind, values] : figures) {
    if (kind != kNoise) row(kind);
  }
  const size_t n = figures[kNoise].size();
  std::printf("p99.9 of %zu samples rests on its %zu largest values: read it beside the noise.\n",
              n, n - static_cast<size_t>(0.999 * (n - 1) + 0.5));

  auto have = [&](const std::string& a) { return !figures[a].empty(); };
  auto ratio = [&](const std::string& a, const std::string& b, double p) {
    return Percentile(figures[a], p) / Percentile(figures[b], p);
  };
  const double noise_p99 = Percentile(figures[kNoise], 0.99);
  // Where a missed goal's time seems to go, from the figures at hand.
  auto hint = [&](const std::string& a, const std::string& b, double goal) {
    const double p50 = ratio(a, b, 0.5);
    const double excess = Percentile(figures[a], 0.99) - goal * Percentile(figures[b], 0.99);
    if (p50 > goal) {
      std::printf(
          "  missed, and at p50 too (%.2fx): the cost is in the service's own path, on "
          "every request, not in the machine's tail\n",
          p50);
    } else if (excess <= noise_p99) {
      std::printf(
          "  missed at p99 only, by %.3f ms, within the machine's sleep overshoot p99 "
          "(%.3f ms): scheduling on a loaded machine, not the service\n",
          excess, noise_p99);
    } else {
      std::printf(
          "  missed at p99 only, by %.3f ms, beyond the machine's sleep overshoot p99 "
          "(%.3f ms): waits inside the service (pool workers, store connections)\n",
          excess, noise_p99);
    }
  };
  for (const char* name : {"/isWatching", "/queryZipFiles"}) {
    std::string with = std::string(name) + " token";
    std::string held = std::string(name) + " token, check fixed";
    if (!have(with) || !have(held)) continue;
    const double p99 = ratio(with, held, 0.99);
    std::printf(
        "valid token / check fixed, %-15s p50 %.2fx  p99 %.2fx  p99.9 %.2fx (goal: p99 "
        "<= 1.2x) %s\n",
        name, ratio(with, held, 0.5), p99, ratio(with, held, 0.999), p99 <= 1.2 ? "met" : "MISSED");
    if (p99 > 1.2) hint(with, held, 1.2);
  }
  if (have(kFourLoads) && have(kOneLoad)) {
    const double p99 = ratio(kFourLoads, kOneLoad, 0.99);
    std::printf(
        "main view 4 at once / one /queryZipFiles:  p50 %.2fx  p99 %.2fx  p99.9 %.2fx "
        "(goal: p99 <= 2x) %s\n",
        ratio(kFourLoads, kOneLoad, 0.5), p99, ratio(kFourLoads, kOneLoad, 0.999),
        p99 <= 2 ? "met" : "MISSED");
    if (p99 > 2) hint(kFourLoads, kOneLoad, 2);
  }
  if (have(kLastPage) && have(kOneLoad)) {
    std::printf(
        "/queryZipFiles last page / page 1:          p50 %.2fx  p99 %.2fx (goal: the "
        "last page costs no more than the first)\n",
        ratio(kLastPage, kOneLoad, 0.5), ratio(kLastPage, kOneLoad, 0.99));
  }
  int wrong = main_pool.wrong() + (fixed_pool ? fixed_pool->wrong() : 0);
  if (wrong > 0) std::printf("unexpected answers: %d\n", wrong);
  curl_global_cleanup();
  return wrong > 0 ? 1 : 0;
}
