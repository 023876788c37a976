// Latency of local API requests over one HTTP/2 connection with the desktop client
// certificate, with and without a session token, and of the main view's four loads sent at
// once. Prints p50, p99 and the maximum per kind, and the ratios:
//  - a request with a valid token against the same request on tallyd_fixed_check (a build
//    whose token check gives a fixed verdict: the whole handler runs, the check costs nothing),
//    when --fixed-port is given;
//  - the main view's four loads at once against one "/queryZipFiles" with a token;
//  - a request with a valid token against the same request refused for want of one (20102),
//    which skips the handler.
//
// The local API admits 5 requests per second per connection (bursts of 10), so the requests
// are sent in paced rounds that stay within that budget; every answer is checked for its
// HTTP status and envelope code, so a refused (429) or wrong answer shows in the figures.
//
//   bench_api_latency --port P --cert-dir DIR --token T [--fixed-port P2 --fixed-token T2]
//                     [--rounds N] [--page 10]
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
  int rounds = 100;
  int page = 10;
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
    else if (flag == "--rounds")
      o.rounds = std::atoi(value);
    else if (flag == "--page")
      o.page = std::atoi(value);
  }
  if (o.port == 0 || o.cert_dir.empty() || o.token.empty() ||
      (o.fixed_port != 0 && o.fixed_token.empty())) {
    std::fprintf(stderr,
                 "usage: %s --port P --cert-dir DIR --token T [--fixed-port P2 --fixed-token T2] "
                 "[--rounds N] [--page K]\n",
                 argv[0]);
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Connection conn(options, options.port, options.token);
  std::unique_ptr<Connection> fixed;
  if (options.fixed_port != 0) {
    fixed = std::make_unique<Connection>(options, options.fixed_port, options.fixed_token);
  }
  struct Single {
    Request request;
    Connection* to;
  };
  const std::string page = fmt::format("/queryZipFiles?page={}&page_size=10", options.page);
  // One at a time: each request with a token, without one, and with a token on the build
  // whose check is fixed.
  std::vector<std::vector<Single>> singles;
  for (const std::string& path : {std::string("/isWatching"), page}) {
    const std::string name = path.substr(0, path.find('?'));
    std::vector<Single> group = {{{name + " token", path, true, 200}, &conn},
                                 {{name + " no token", path, false, 20102}, &conn}};
    if (fixed) group.push_back({{name + " token, check fixed", path, true, 200}, fixed.get()});
    singles.push_back(std::move(group));
  }
  // The main view's four loads at once: folders, watch state, count, first page.
  auto main_view = [](bool token) {
    int code = token ? 200 : 20102;
    return std::vector<Request>{{"", "/getFolders", token, code},
                                {"", "/isWatching", token, code},
                                {"", "/queryZipFilesNumber", token, code},
                                {"", "/queryZipFiles?page=1&page_size=10", token, code}};
  };
  const std::vector<Request> view_token = main_view(true);
  const std::vector<Request> view_none = main_view(false);

  std::map<std::string, std::vector<double>> figures;
  // The connection's bucket holds 10 and refills 5 per second: each step below takes at most
  // 5 requests and is followed by a pause that refills them.
  const auto pause = std::chrono::milliseconds(1100);
  const Request warm = {"", "/isWatching", false, 20102};
  for (int round = -1; round < options.rounds; ++round) {  // round -1 warms up
    // An unmeasured request first, so that no measured one meets an idle connection.
    double all = 0;
    conn.Send({&warm}, &all);
    if (fixed) fixed->Send({&warm}, &all);
    for (const std::vector<Single>& group : singles) {
      // Rotate which of a group goes first, so none always follows another.
      for (size_t k = 0; k < group.size(); ++k) {
        const Single& s = group[(k + static_cast<size_t>(round + 1)) % group.size()];
        double ms = s.to->Send({&s.request}, &all)[0];
        if (round >= 0 && ms >= 0) figures[s.request.kind].push_back(ms);
      }
    }
    std::this_thread::sleep_for(pause);
    for (const auto* view : {&view_token, &view_none}) {
      conn.Send({&warm}, &all);  // the pause left the connection idle
      std::vector<const Request*> batch;
      for (const Request& r : *view) batch.push_back(&r);
      std::vector<double> each = conn.Send(batch, &all);
      bool good = std::all_of(each.begin(), each.end(), [](double v) { return v >= 0; });
      if (round >= 0 && good) {
        figures[view == &view_token ? "main view, 4 at once, token"
                                    : "main view, 4 at once, no token"]
            .push_back(all);
      }
      std::this_thread::sleep_for(pause);
    }
  }

  std::printf("%-38s %6s %9s %9s %9s\n", "request (one HTTP/2 connection)", "n", "p50 ms", "p99 ms",
              "max ms");
  for (const auto& [kind, values] : figures) {
    std::printf("%-38s %6zu %9.3f %9.3f %9.3f\n", kind.c_str(), values.size(),
                Percentile(values, 0.5), Percentile(values, 0.99),
                *std::max_element(values.begin(), values.end()));
  }
  auto ratio = [&](const std::string& a, const std::string& b, double p) {
    return Percentile(figures[a], p) / Percentile(figures[b], p);
  };
  auto have = [&](const std::string& a, const std::string& b) {
    return figures.count(a) != 0 && figures.count(b) != 0;
  };
  for (const char* name : {"/isWatching", "/queryZipFiles"}) {
    std::string with = std::string(name) + " token";
    std::string held = std::string(name) + " token, check fixed";
    if (!have(with, held)) continue;
    std::printf("valid token / check fixed, %-15s p50 %.2f  p99 %.2f (goal <= 1.2)\n", name,
                ratio(with, held, 0.5), ratio(with, held, 0.99));
  }
  if (have("main view, 4 at once, token", "/queryZipFiles token")) {
    std::printf("main view 4 at once p99 / one /queryZipFiles p99 (token): %.2f (goal <= 2)\n",
                ratio("main view, 4 at once, token", "/queryZipFiles token", 0.99));
  }
  for (const char* name : {"/isWatching", "/queryZipFiles", "main view, 4 at once,"}) {
    std::string with = std::string(name) + " token";
    std::string without = std::string(name) + " no token";
    if (!have(with, without)) continue;
    std::printf("p99 with a valid token / p99 refused (20102), %-22s %.2f\n", name,
                ratio(with, without, 0.99));
  }
  int wrong = conn.wrong() + (fixed ? fixed->wrong() : 0);
  if (wrong > 0) std::printf("unexpected answers: %d\n", wrong);
  curl_global_cleanup();
  return wrong > 0 ? 1 : 0;
}
