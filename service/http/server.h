// One HTTPS server: a listener on one address (loopback unless told otherwise), TLS with the
// given material, HTTP/2 or HTTP/1.1 by ALPN, and the requests handed to `serve` on the
// handler pool. An entry that is a RoutedServe (router.h) is routed on the connection's strand
// instead: the router's own answers, its gate's refusals and the routes answering from memory
// are answered there, and only the other routes' handlers go to the pool.
//
// A deadline on each write (Limits); no read or idle time-outs. Per connection: one task
// (strand) for its I/O; HTTP/2 streams of one connection are served concurrently; HTTP/1.1
// requests of one connection in turn (keep-alive). Malformed input ends that connection only. A failed TLS handshake runs
// no handler and is noted on standard error, not in the service log.
#pragma once

#include <memory>
#include <string>

#include "common/thread_pool.h"
#include "service/http/limits.h"
#include "service/http/message.h"
#include "service/http/rate_limiter.h"
#include "service/http/tls_context.h"

namespace tally::httpd {

using ServeFunc = std::function<void(HttpRequest&, HttpResponse&)>;

struct ServerOptions {
  // Numeric IPv4 or IPv6 address to listen on; "::" takes IPv6 and IPv4 peers.
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port (tests)
  // The listener log line: "truely SSL listenning at port %d" when true, else "plain SSL ...".
  bool verify_client = true;
  Limits limits;
  size_t io_threads = 0;  // 0: one per processor, at most four
};

// The pool the handlers run on, apart from the I/O threads: a handler may block for a minute on
// the platform while every other connection is served on, so it grows with blocked handlers
// (4 to 256 threads, 4096 waiting requests beyond them, an idle thread above 4 ends after 30 s).
ThreadPool::Options HandlerPoolOptions();

class HttpsServer {
 public:
  // `pool` and `limiter` must outlive the server and its connections.
  HttpsServer(ServerOptions options, TlsMaterial material, ServeFunc serve, ThreadPool& pool,
              IPRateLimiter& limiter);
  // Closes the listener and ends the I/O threads; open connections are dropped.
  ~HttpsServer();

  // Starts the listener task and returns at once. The task logs the listener line, parses the
  // TLS material, binds and serves; when that fails, or the listener fails later, it logs
  // "ListenAndServeTLS2: " with the error and "HTTPS server stopped." and ends. Call once.
  void Start();

  // Blocks until the listener task has bound its port or ended; true when it is serving.
  // For tests and benchmarks.
  bool WaitUntilListening();
  // The port the listener is bound to (the chosen one when the options gave 0); 0 before.
  int port() const;
  // Connections the listener holds now, closing ones included. For tests and benchmarks.
  size_t open_connections() const;

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tally::httpd
