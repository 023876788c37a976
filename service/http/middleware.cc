#include "service/http/middleware.h"

#include <chrono>

#include "common/log.h"
#include "common/mask.h"
#include "service/http/duration.h"

namespace tally::httpd {
namespace {

// The path as logged: the decoded path, with secret path variables masked by the router.
const std::string& LoggedPath(const HttpRequest& req) {
  return req.log_path.empty() ? req.path : req.log_path;
}

}  // namespace

std::string LoggedTarget(const HttpRequest& req) {
  if (req.log_path.empty() || req.log_path == req.path) return MaskQuerySecrets(req.target);
  // A secret path segment: the path is rebuilt from the masked form.
  std::string target = EscapePath(req.log_path);
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  return MaskQuerySecrets(target);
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
    auto elapsed = std::chrono::steady_clock::now() - start;
    TLOG("{} {} {}", req.method, LoggedPath(req), FormatDuration(elapsed));
  };
}

Handler Cors(Handler next) {
  return [next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    TLOG("CORS: Origin = {} , HTTP  {}", req.headers.Get("Origin"), req.method);
    res.headers.Set("Access-Control-Allow-Origin", "*");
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
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.body.clear();
      return;
    }
    next(req, res);
  };
}

}  // namespace tally::httpd
