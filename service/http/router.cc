#include "service/http/router.h"

#include <algorithm>

#include "common/mask.h"

namespace tally::httpd {
namespace {

std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;  // past the leading '/'
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool IsVariable(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

Router::Router(std::vector<Route> routes) {
  for (Route& r : routes) {
    Compiled c;
    c.segments = SplitSegments(r.pattern);
    c.has_vars = std::any_of(c.segments.begin(), c.segments.end(), IsVariable);
    c.methods = std::move(r.methods);
    c.handler = std::move(r.handler);
    routes_.push_back(std::move(c));
  }
}

void Router::Use(const std::function<Handler(Handler)>& middleware) {
  for (Compiled& r : routes_) r.handler = middleware(std::move(r.handler));
}

bool Router::Match(const Compiled& route, std::string_view path, HttpRequest& req) {
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string> segments = SplitSegments(path);
  if (segments.size() != route.segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (IsVariable(want)) {
      if (segments[i].empty()) return false;
    } else if (segments[i] != want) {
      return false;
    }
  }
  req.path_vars.clear();
  if (!route.has_vars) {
    req.log_path = req.path;
    return true;
  }
  std::string log_path;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    log_path.push_back('/');
    if (IsVariable(want)) {
      std::string name = want.substr(1, want.size() - 2);
      log_path.append(IsSecretName(name) ? MaskSecret(segments[i]) : segments[i]);
      req.path_vars.emplace(std::move(name), std::move(segments[i]));
    } else {
      log_path.append(want);
    }
  }
  req.log_path = std::move(log_path);
  return true;
}

void Router::Serve(HttpRequest& req, HttpResponse& res) const {
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      std::string location = EscapePath(clean);
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      res.status = 301;
      res.headers.Set("Location", location);
      return;
    }
  }
  bool method_mismatch = false;
  for (const Compiled& route : routes_) {
    if (!Match(route, req.path, req)) continue;
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), req.method) == route.methods.end()) {
      method_mismatch = true;
      continue;
    }
    route.handler(req, res);
    return;
  }
  req.path_vars.clear();
  req.log_path.clear();
  if (method_mismatch) {
    res.status = 405;
    return;
  }
  WriteTextError(res, 404, "404 page not found");
}

}  // namespace tally::httpd
