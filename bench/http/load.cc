/*
 * Generates HTTPS load through libcurl and gathers what the server answered. RunLoad starts
 * `concurrency` threads that claim client numbers from one atomic counter until `clients` have
 * run. RunClient gives each client its own multi handle and sends `requests_per_client` requests
 * on it: all at once as multiplexed streams for HTTP/2, one after another for HTTP/1.1. Each
 * finished request is counted as ok, throttled (429) or failed, and its latency is kept. Every
 * client's tallies are merged into the shared LoadResult under the mutex, which Percentile then
 * reads.
 */
#include "bench/http/load.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tally::bench {
namespace {

using Clock = std::chrono::steady_clock;

// One transfer: its easy handle, the body bytes counted by Count, and the time it was added to the
// multi handle.
struct Request {
  CURL* easy = nullptr;
  size_t bytes = 0;
  Clock::time_point start;
};

// Returning the full size tells curl every byte was taken; the body itself is dropped and only its
// length kept.
size_t Count(char*, size_t size, size_t n, void* user) {
  static_cast<Request*>(user)->bytes += size * n;
  return size * n;
}

void Setup(const LoadOptions& o, Request& r) {
  r.easy = curl_easy_init();
  curl_easy_setopt(r.easy, CURLOPT_URL, o.url.c_str());
  // CURL_HTTP_VERSION_2TLS asks for HTTP/2 through ALPN and falls back to HTTP/1.1 if the server
  // does not offer it.
  curl_easy_setopt(r.easy, CURLOPT_HTTP_VERSION,
                   o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(r.easy, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(r.easy, CURLOPT_SSLCERT, o.cert_file.c_str());
  curl_easy_setopt(r.easy, CURLOPT_SSLKEY, o.key_file.c_str());
  curl_easy_setopt(r.easy, CURLOPT_WRITEFUNCTION, Count);
  curl_easy_setopt(r.easy, CURLOPT_WRITEDATA, &r);
  // Lets the completion loop find this Request from the easy handle curl reports.
  curl_easy_setopt(r.easy, CURLOPT_PRIVATE, &r);
  // Makes a new transfer wait for the existing connection to multiplex on instead of opening
  // another one.
  curl_easy_setopt(r.easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(r.easy, CURLOPT_TIMEOUT, 60L);
}

// One client: a multi handle of its own, so its connection is fresh and used by it alone.
void RunClient(const LoadOptions& o, std::optional<size_t> body_size, LoadResult& out,
               std::mutex& mu) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, o.http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  // Sized once and never resized, so the Request addresses handed to curl stay valid.
  std::vector<Request> requests(o.requests_per_client);
  size_t next = 0;
  auto add = [&] {
    Request& r = requests[next++];
    Setup(o, r);
    r.start = Clock::now();
    curl_multi_add_handle(multi, r.easy);
  };
  // HTTP/2: every stream at once; HTTP/1.1: the next request when the previous is done.
  size_t first = o.http2 ? requests.size() : 1;
  while (next < first) add();
  std::vector<double> latencies;
  long ok = 0, throttled = 0, failed = 0;
  // Starts at 1 so the loop is entered before the first perform.
  int running = 1;
  while (running > 0 || next < requests.size()) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Request* r = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
      latencies.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - r->start).count());
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      // For HTTP/2 `next` already equals the size here.
      if (msg->data.result == CURLE_OK && status == 200 && (!body_size || r->bytes == *body_size)) {
        ++ok;
      } else if (status == 429) {
        ++throttled;
      } else {
        ++failed;
      }
      if (next < requests.size()) add();
      // A handle just added is not yet counted in `running`, so this forces another pass.
      running = 1;
    }
    // A short wait: handles waiting to multiplex are moved on by curl's timers, not by their
    // sockets, and a long wait here would measure the generator's idling, not the server.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 5, nullptr);
  }
  for (Request& r : requests) {
    curl_multi_remove_handle(multi, r.easy);
    curl_easy_cleanup(r.easy);
  }
  curl_multi_cleanup(multi);
  // Held only for the merge, so clients do not wait on each other while sending.
  std::lock_guard<std::mutex> lock(mu);
  out.requests += static_cast<long>(requests.size());
  out.ok += ok;
  out.throttled += throttled;
  out.failed += failed;
  out.latency_ms.insert(out.latency_ms.end(), latencies.begin(), latencies.end());
}

}  // namespace

double LoadResult::Percentile(double p) const {
  // No latencies gives 0.
  if (latency_ms.empty()) return 0;
  std::vector<double> sorted = latency_ms;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank with rounding: with 11 latencies and p = 90, 0.9 × 10 + 0.5 = 9.5 truncates to 9,
  // the tenth smallest; the min keeps p above 100 on the largest.
  size_t i = static_cast<size_t>(p / 100.0 * (sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

LoadResult RunLoad(const LoadOptions& options, std::optional<size_t> body_size) {
  LoadResult result;
  std::mutex mu;
  // Each fetch_add claims one client number, so every client runs exactly once; threads beyond
  // `clients` exit at once.
  std::atomic<int> next_client{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < options.concurrency; ++t) {
    // Captures by reference; every captured local outlives the threads, which are joined below.
    threads.emplace_back([&] {
      while (next_client.fetch_add(1) < options.clients) RunClient(options, body_size, result, mu);
    });
  }
  for (std::thread& t : threads) t.join();
  // Wall time from before the threads start until all have joined.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace tally::bench
