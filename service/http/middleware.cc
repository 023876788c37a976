/*
 * Wraps routed handlers with request logging, a per-address rate limit and a cross-origin check.
 * Middleware logs and limits around one handler. RequestGate splits the same steps into two hooks:
 * an admit hook that logs the target, stamps the admission time and takes a token, and a served
 * hook that logs the time taken once the answer exists. Both read log_path, which the router fills
 * with masked path variables. Cors runs inside either and answers refused origins and preflights
 * itself.
 */
#include "service/http/middleware.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/mask.h"
#include "common/web_origin.h"
#include "service/http/duration.h"

namespace tally::httpd {
namespace {

// The path as logged: the decoded path, with secret path variables masked by the router.
const std::string& LoggedPath(const HttpRequest& req) {
  // log_path is empty when no route matched, so the decoded path is logged instead.
  return req.log_path.empty() ? req.path : req.log_path;
}

// Splits on every '/', keeping empty pieces: "/a/b" gives "", "a", "b", and "" gives one empty
// piece.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

std::string LoggedTarget(const HttpRequest& req) {
  // Nothing was masked in the path, so only the query's secrets need masking in the target as
  // sent.
  if (req.log_path.empty() || req.log_path == req.path) return MaskQuerySecrets(req.target);
  // A secret path segment: the segments that the router masked are masked in the target as
  // sent; the others stay as the client wrote them.
  size_t q = req.target.find('?');
  std::string_view raw_path = std::string_view(req.target).substr(0, q);
  std::vector<std::string_view> raw = Split(raw_path);
  std::vector<std::string_view> decoded = Split(req.path);
  std::vector<std::string_view> logged = Split(req.log_path);
  std::string path;
  // The counts agree unless a segment held an encoded '/'. Example: raw "TICKET%20123", decoded
  // "TICKET 123" and logged "******" differ, so the logged form is used, while "launchRpaApp" is
  // the same in all three and kept raw.
  if (raw.size() == decoded.size() && decoded.size() == logged.size()) {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (i > 0) path.push_back('/');
      path.append(decoded[i] == logged[i] ? raw[i] : logged[i]);
    }
  } else {
    path = req.log_path;  // an encoded '/' inside a segment: the decoded form is shown
  }
  // Appends the target from the '?' onwards, so the query stays as sent.
  if (q != std::string::npos) path.append(req.target, q);
  return MaskQuerySecrets(path);
}

static void LogTimeTaken(const HttpRequest& req, std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  TLOG("{} {} {}", req.method, LoggedPath(req), FormatDuration(elapsed));
}

Handler Middleware(IPRateLimiter& limiter, Handler next) {
  return [&limiter, next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    TLOG("{}", LoggedTarget(req));
    auto start = std::chrono::steady_clock::now();
    if (limiter.GetLimiter(req.remote_addr)->Allow()) {
      next(req, res);
    } else {
      WriteTextError(res, 429, "Too Many Requests");
    }
    // Runs for refused requests too, so each request gives two lines.
    LogTimeTaken(req, start);
  };
}

Gate RequestGate(IPRateLimiter& limiter) {
  Gate gate;
  gate.admit = [&limiter](HttpRequest& req, HttpResponse& res) {
    TLOG("{}", LoggedTarget(req));
    // Stored on the request so the served hook, wherever it runs, times from admission.
    req.admitted = std::chrono::steady_clock::now();
    if (limiter.GetLimiter(req.remote_addr)->Allow()) return true;
    WriteTextError(res, 429, "Too Many Requests");
    // The router does not call served for a refused request, so its time line is written here.
    LogTimeTaken(req, req.admitted);
    return false;
  };
  gate.served = [](const HttpRequest& req, const HttpResponse&) {
    LogTimeTaken(req, req.admitted);
  };
  return gate;
}

RoutedServe ServeRoutes(std::vector<Route> routes, IPRateLimiter& limiter) {
  auto router = std::make_shared<Router>(std::move(routes));
  router->SetGate(RequestGate(limiter));
  return RoutedServe(std::move(router));
}

Handler Cors(std::vector<std::string> allowed_origins, Handler next) {
  return [allowed = std::move(allowed_origins), next = std::move(next)](const HttpRequest& req,
                                                                       HttpResponse& res) {
    const std::string origin = req.headers.Get("Origin");
    TLOG("CORS: Origin = {} , HTTP  {}", origin, req.method);
    // Caches must not hand one origin's answer to another.
    res.headers.Set("Vary", "Origin");
    const std::optional<std::string> canonical = CanonicalWebOrigin(origin);
    // An origin with no canonical form, or whose canonical form is not listed, is refused.
    if (!canonical || std::find(allowed.begin(), allowed.end(), *canonical) == allowed.end()) {
      TLOG("CORS: refused {} {} from origin {:?}: not an allowed origin", req.method,
           LoggedPath(req), origin);
      res.status = 403;
      res.body.clear();
      return;
    }
    // Echoes the origin as the client sent it, not its canonical form.
    res.headers.Set("Access-Control-Allow-Origin", origin);
    res.headers.Set("Access-Control-Allow-Headers",
                    "Origin,X-Requested-With,X-Extra-Header,Content-Type,Accept,AccessToken,"
                    "X-CSRF-Token,Authorization,Token,Cache-Control,Content-Language,"
                    "errcallback,logintype,notoken,pragma");
    res.headers.Set("Access-Control-Allow-Credentials", "true");
    res.headers.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    res.headers.Set("Access-Control-Expose-Headers",
                    "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,"
                    "Cache-Control,Content-Language,Content-Type,errcallback,logintype,notoken,"
                    "pragma");
    // A preflight is answered here and never reaches next.
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.body.clear();
      return;
    }
    next(req, res);
  };
}

}  // namespace tally::httpd
