// The request router of both HTTPS servers: exact paths, one-segment path variables
// ("/launchRpaApp/{ticket}"), per-route method lists, and the answers outside the routes.
//
//   Router router({{"/rpaLogin", {"POST"}, HandleLogin},
//                  {"/isWatching", {}, HandleIsWatching}});  // {} admits every method
//   router.Use([&](Handler next) { return Middleware(limiter, std::move(next)); });
//
// Outside the routes the router answers by itself, and nothing installed with Use runs:
// a path that is not in clean form ("//a", "/a/./b", "/a/../b") gets 301 to its clean form;
// a path matching no route gets 404 "404 page not found\n" (text/plain); a path whose route
// does not admit the method gets 405 with an empty body.
//
// Immutable once serving; Serve may be called from any number of threads at once.
#pragma once

#include <functional>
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

class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // Wraps the handler of every route with `middleware`; the last one installed runs first.
  // Call before serving.
  void Use(const std::function<Handler(Handler)>& middleware);

  // Routes one request: fills req.path_vars and req.log_path for the matched route and
  // calls its handler, or answers 301, 404 or 405.
  void Serve(HttpRequest& req, HttpResponse& res) const;

 private:
  struct Compiled {
    std::vector<std::string> segments;  // "{name}" marks a variable
    std::vector<std::string> methods;
    Handler handler;
    bool has_vars = false;
  };
  // True when `path` matches `route`; fills `vars` and `log_path`.
  static bool Match(const Compiled& route, std::string_view path, HttpRequest& req);

  std::vector<Compiled> routes_;
};

// The clean form of a request path: a leading '/', no empty, "." or ".." segments, and the
// trailing '/' kept when the path had one.
std::string CleanPath(std::string_view path);

}  // namespace tally::httpd
