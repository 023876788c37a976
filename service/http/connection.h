// Internal to the HTTPS servers: what a connection's session needs, and the two session kinds
// that take a connection over after its TLS handshake.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/thread_pool.h"
#include "service/http/limits.h"
#include "service/http/message.h"
#include "service/http/rate_limiter.h"
#include "service/http/router.h"

namespace tally::httpd::internal {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The server's entry for one parsed request (the router); it may annotate the request.
using ServeFunc = std::function<void(HttpRequest&, HttpResponse&)>;

// Shared by every connection of one server; lives as long as the last of them.
struct ConnectionEnv {
  ServeFunc serve;
  // The router when `serve` is a RoutedServe: requests are then routed on the strand
  // (BeginOnStrand), and only what is left goes to the pool.
  std::shared_ptr<const Router> router;
  ThreadPool* pool = nullptr;
  IPRateLimiter* limiter = nullptr;  // a closed connection's bucket is dropped here
  Limits limits;

  // Handler tasks still running; a server that goes away waits for them, since their answers
  // are posted into its I/O context.
  void TaskStarted() const {
    MutexLock lock(&mu);
    ++tasks;
  }
  void TaskEnded() const {
    MutexLock lock(&mu);
    if (--tasks == 0) idle.notify_all();
  }
  void WaitIdle() const {
    MutexLock lock(&mu);
    idle.wait(lock.native(), [this]() REQUIRES(mu) { return tasks == 0; });
  }

 private:
  mutable Mutex mu;
  mutable std::condition_variable idle;
  mutable size_t tasks GUARDED_BY(mu) = 0;
};

// "IP:port", an IPv6 address in square brackets; IPv4 peers of the dual-stack listener are
// shown in their IPv4 form.
std::string AddressText(const boost::asio::ip::tcp::endpoint& ep);
// The connection's own end (this machine's address and port) as AddressText; empty when the
// socket cannot tell.
std::string LocalAddressText(TlsStream& stream);

// On the connection's strand, for a server with a router: the request's first step
// (Router::Begin). Returns the route whose handler is left for the pool, or nullptr when `res`
// is the answer, ready to send (a handler that throws gives 500).
const Router::Entry* BeginOnStrand(const ConnectionEnv& env, HttpRequest& req, HttpResponse& res);

// Runs `req` on the handler pool — the rest of `rest` (from BeginOnStrand) when given, else
// env.serve — and hands the answer to `done` (on the pool's thread). A handler that throws
// gives 500. False when the pool refuses the task.
bool RunOnPool(const std::shared_ptr<const ConnectionEnv>& env, std::shared_ptr<HttpRequest> req,
               std::function<void(HttpResponse)> done, const Router::Entry* rest = nullptr);

// True when the caller runs in a handler of the connection's strand (the executor its socket was
// accepted on), where every call of a session but the handlers' hand-back must be made. For
// debug builds' asserts; an executor of an unknown kind is taken as right.
bool RunningOnStrand(TlsStream& stream);

// Makes a handler's answer safe to send: a status outside 100-999 becomes 500; header fields
// with a name that is not a token or a value with a control character are dropped.
void SanitizeResponse(HttpResponse& res);

// True for answers that carry no body whatever the handler wrote.
bool IsBodiless(const std::string& method, int status);

// Closes a connection whose write has not finished within the limits' write deadline, with a
// line on standard error: a client that stops reading gives up its slot and the memory of what
// was to be sent. Armed before each write, disarmed in its completion handler; both calls, and
// the expiry, on the connection's strand. A closed socket ends the pending write with an error.
class WriteDeadline {
 public:
  WriteDeadline(const std::shared_ptr<TlsStream>& stream, std::string remote,
                std::chrono::milliseconds deadline);

  void Arm();
  void Disarm();

 private:
  struct State {
    std::weak_ptr<TlsStream> stream;
    std::string remote;
    uint64_t armed = 0;  // the write being timed (a count of writes); 0: none
    uint64_t writes = 0;
  };
  const std::chrono::milliseconds deadline_;
  boost::asio::steady_timer timer_;
  // Shared with the timer's handler, which must not keep the connection alive.
  std::shared_ptr<State> state_;
};

class ConnectionSlot;

// The sessions: each owns its stream and its slot in the listener's connection table, serves
// the stream to the end and then closes it. `remote` is the peer as "IP:port".
void StartHttp1(std::shared_ptr<TlsStream> stream, std::shared_ptr<ConnectionSlot> slot,
                std::string remote, std::shared_ptr<const ConnectionEnv> env);
void StartHttp2(std::shared_ptr<TlsStream> stream, std::shared_ptr<ConnectionSlot> slot,
                std::string remote, std::shared_ptr<const ConnectionEnv> env);

}  // namespace tally::httpd::internal
