// The process-wide HTTPS transport of one client: its key material, its pool of connections
// and the limits every request runs under.
//
// Connections live in a pool of reusable libcurl easy handles, each keeping at most one idle
// connection; a request borrows a handle (preferring one that last talked to the same host),
// so a series of requests pays for one TLS handshake per pooled connection. libcurl cannot
// share one connection cache between threads safely, hence handles rather than a shared
// cache; TLS sessions and DNS answers are shared between all handles.
//
// Thread-safe: RoundTrip may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/http_client/client_config.h"
#include "common/http_client/request.h"
#include "common/result.h"

struct curl_slist;

namespace tally::http {

class BodyReader;

struct PooledHandle;  // one reusable libcurl handle and its TLS state (transport.cc)

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class Transport {
 public:
  // Reads and checks the key material of `config`. Unreadable CA file: "ReadFile err:" and the
  // error; unreadable certificate or key: "program corrupt!" and the error; either is reported
  // to `config.fatal` (or, without one, written as a diagnostic) and nothing is returned.
  // Certificate and key that do not form a pair: "LoadX509keypair err: " and the error is
  // logged and nothing is returned.
  static std::unique_ptr<Transport> Create(const ClientConfig& config);
  ~Transport();

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `request` and reads the whole answer, whatever its status. The error (connection,
  // TLS, time-out, refused header) means no answer arrived; its text starts with the method and
  // the URL ("Post \"https://...\": ...").
  Result<HttpAnswer> RoundTrip(const HttpRequest& request);

  // New connections (each with its TLS handshake) made so far.
  int64_t connections_made() const { return connections_made_.load(); }

 private:
  struct Material;
  class SharedState;
  struct IdleHandle {
    PooledHandle* handle;
    std::chrono::steady_clock::time_point since;
  };

  Transport(const ClientConfig& config, std::unique_ptr<Material> material);

  // Waits until fewer than max_per_host requests to `key` are open, or until `deadline`.
  bool AcquireSlot(const std::string& key, std::chrono::steady_clock::time_point deadline);
  void ReleaseSlot(const std::string& key);
  PooledHandle* AcquireHandle(const std::string& key);
  void ReleaseHandle(const std::string& key, PooledHandle* handle);
  static void DestroyHandle(PooledHandle* handle);
  // `reader` feeds a streamed body; null when the request's body is in memory.
  void Configure(PooledHandle& handle, const HttpRequest& request, curl_slist* headers,
                 std::string* body, char* error_text, std::chrono::milliseconds remaining,
                 BodyReader* reader) const;

  const ClientConfig config_;
  const std::unique_ptr<Material> material_;
  std::unique_ptr<SharedState> shared_;
  std::atomic<int64_t> connections_made_{0};

  std::mutex slots_mu_;
  std::condition_variable slot_freed_;
  std::map<std::string, int> open_per_host_;  // guarded by slots_mu_

  std::mutex pool_mu_;
  std::map<std::string, std::deque<IdleHandle>> idle_;  // guarded by pool_mu_; newest at back
  int idle_count_ = 0;                                  // guarded by pool_mu_
};

}  // namespace tally::http
