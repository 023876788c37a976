// The request router of both HTTPS servers: exact paths, one-segment path variables
// ("/launchRpaApp/{ticket}"), per-route method lists, and the answers outside the routes.
//
//   Router router({{"/rpaLogin", {"POST"}, HandleLogin},
//                  {"/isWatching", {}, HandleIsWatching}});  // {} admits every method
//   router.Use([&](Handler next) { return Middleware(limiter, std::move(next)); });
//
// Outside the routes the router answers by itself, and neither the gate nor anything installed
// with Use runs: a path that is not in clean form ("//a", "/a/./b", "/a/../b") gets 301 to its
// clean form; a path matching no route gets 404 "404 page not found\n" (text/plain); a path
// whose route does not admit the method gets 405 with an empty body.
//
// Where handlers run: a server given a RoutedServe routes on the connection's strand (Begin):
// the router's own answers, the gate's refusals and the routes declared as answering from
// memory are answered there; every other route's handler runs on the handler pool (Finish).
// A route answering from memory runs inside a NeverWaitScope (common/never_wait.h) wherever it
// runs, so a handler that reaches the store stops builds with assertions.
//
// Immutable once serving; Serve, Begin and Finish may be called from any number of threads at
// once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/message.h"

namespace tally::httpd {

struct Route {
  // An absolute path; a segment "{name}" matches one or more characters other than '/'
  // of the decoded path, and its value is given to the handler as req.PathVar("name").
  // Variables whose name is a secret (mask.h) are masked in req.log_path.
  std::string pattern;
  std::vector<std::string> methods;  // empty: every method
  Handler handler;
  // Runs on its connection's strand instead of the handler pool; only for answers that can
  // never wait.
  bool answers_from_memory = false;
};

// What runs around every routed handler, in two steps. `admit` runs where the request is
// routed (a connection's strand), before the handler, and must never wait; false: it has
// answered by itself (`res`), the handler does not run and `served` is not called. `served`
// runs where the handler ran, after it. Either may be empty.
struct Gate {
  std::function<bool(HttpRequest&, HttpResponse&)> admit;
  std::function<void(const HttpRequest&, const HttpResponse&)> served;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // Wraps the handler of every route with `middleware`; the last one installed runs first.
  // Call before serving.
  void Use(const std::function<Handler(Handler)>& middleware);
  // The gate of every routed request; a later call replaces it. Call before serving.
  void SetGate(Gate gate) { gate_ = std::move(gate); }

  // Routes one request on the calling thread: fills req.path_vars and req.log_path for the
  // matched route and runs the gate and its handler, or answers 301, 404 or 405.
  void Serve(HttpRequest& req, HttpResponse& res) const;

  // A matched route whose handler is still to run.
  struct Entry;
  // The first step of Serve, for the connection's strand: routes the request, answers 301,
  // 404 or 405, runs the gate's admission, and runs a route answering from memory to the end.
  // Returns the route whose handler is left to Finish (on the handler pool), or nullptr when
  // `res` is the answer.
  const Entry* Begin(HttpRequest& req, HttpResponse& res) const;
  // The rest: the handler of `entry` (from Begin with this request) and the gate's end.
  void Finish(const Entry& entry, HttpRequest& req, HttpResponse& res) const;

 private:
  // The route of `req` (path variables and log path filled), or nullptr with 301, 404 or 405
  // answered.
  const Entry* Match(HttpRequest& req, HttpResponse& res) const;

  std::vector<Entry> routes_;
  Gate gate_;
};

struct Router::Entry {
  std::vector<std::string> segments;  // "{name}" marks a variable
  std::vector<std::string> methods;
  Handler handler;
  bool has_vars = false;
  bool answers_from_memory = false;
};

// A router as a server's entry (server.h's ServeFunc). Called as a function it serves a request
// start to end on the calling thread (Router::Serve); HttpsServer recognizes it in the entry it
// is given and routes on each connection's strand instead (Router::Begin), handing only what
// is left (Router::Finish) to the handler pool.
class RoutedServe {
 public:
  explicit RoutedServe(std::shared_ptr<const Router> router) : router_(std::move(router)) {}
  void operator()(HttpRequest& req, HttpResponse& res) const { router_->Serve(req, res); }
  const std::shared_ptr<const Router>& router() const { return router_; }

 private:
  std::shared_ptr<const Router> router_;
};

// The clean form of a request path: a leading '/', no empty, "." or ".." segments, and the
// trailing '/' kept when the path had one.
std::string CleanPath(std::string_view path);

}  // namespace tally::httpd
