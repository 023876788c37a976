/*
 * Routes decoded request paths to handlers by comparing their '/'-separated segments with each
 * route's pattern, where a "{name}" segment matches any non-empty one. Routes are tried in order,
 * and the first that fits both path and method wins. Match redirects unclean paths, fills path
 * variables and the masked log path, or answers 404 or 405. Begin then runs the gate's admit hook,
 * and for routes that answer from memory also the handler itself, handing back the route only when
 * the handler must run elsewhere. Finish runs it there and calls the served hook.
 */
#include "service/http/router.h"

#include <algorithm>

#include "common/mask.h"
#include "common/never_wait.h"

namespace tally::httpd {
namespace {

// The segments of a path, as views into it (split once per request, whatever the number of
// routes).
void SplitViews(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  // Example: "/a/b" gives "a" and "b"; "/" gives one empty segment; "/a/" gives "a" and an empty
  // one, so a trailing slash counts as a segment.
  size_t start = 1;  // past the leading '/'
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string_view> views;
  SplitViews(path, views);
  return {views.begin(), views.end()};
}

bool IsVariable(std::string_view segment) {
  // "{}" has no name and counts as a literal segment.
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
    // ".." drops the kept segment before it and is ignored at the root; empty and "." segments
    // vanish.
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
  // A trailing slash survives: "/a/./b/../c/" becomes "/a/c/", but "/a/.." becomes "/".
  if (path.back() == '/') out.push_back('/');
  return out;
}

Router::Router(std::vector<Route> routes) {
  for (Route& r : routes) {
    Entry e;
    e.segments = SplitSegments(r.pattern);
    e.has_vars = std::any_of(e.segments.begin(), e.segments.end(), IsVariable);
    e.methods = std::move(r.methods);
    e.handler = std::move(r.handler);
    // Copied per route; Begin reads it to decide whether the handler runs at once.
    e.answers_from_memory = r.answers_from_memory;
    routes_.push_back(std::move(e));
  }
}

void Router::Use(const std::function<Handler(Handler)>& middleware) {
  // Rewraps every stored handler in place, each call adding one layer outside the ones before.
  for (Entry& r : routes_) r.handler = middleware(std::move(r.handler));
}

namespace {

bool Matches(const Router::Entry& route, const std::vector<std::string_view>& segments) {
  if (segments.size() != route.segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (IsVariable(want)) {
      // A variable matches any segment except an empty one, so "/launchRpaApp/" does not fit
      // "/launchRpaApp/{ticket}".
      if (segments[i].empty()) return false;
    } else if (segments[i] != want) {
      return false;
    }
  }
  return true;
}

// Fills the path variables and the log path of `req` for its matched `route`.
void Annotate(const Router::Entry& route, const std::vector<std::string_view>& segments,
              HttpRequest& req) {
  req.path_vars.clear();
  if (!route.has_vars) {
    // With no variables the log path is the decoded path, and LoggedTarget then masks only the
    // query.
    req.log_path = req.path;
    return;
  }
  std::string log_path;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    log_path.push_back('/');
    if (IsVariable(want)) {
      std::string name = want.substr(1, want.size() - 2);
      // A variable with a secret name is masked in the log path but kept whole in path_vars.
      if (IsSecretName(name)) {
        log_path.append(MaskSecret(segments[i]));
      } else {
        log_path.append(segments[i]);
      }
      req.path_vars.emplace(std::move(name), std::string(segments[i]));
    } else {
      log_path.append(want);
    }
  }
  req.log_path = std::move(log_path);
}

bool PathIsClean(std::string_view path) {
  // The common case without building the clean form: a leading '/', no "//", and no "." or
  // ".." segment.
  if (path.empty() || path.front() != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view rest = path.substr(i + 1);
    if (i + 1 < path.size() && rest.front() == '/') return false;
    if (rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

}  // namespace

const Router::Entry* Router::Match(HttpRequest& req, HttpResponse& res) const {
  // CONNECT is never redirected. Any other unclean path whose clean form differs is sent to that
  // form with 301, query kept.
  if (req.method != "CONNECT" && !PathIsClean(req.path)) {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      std::string location = EscapePath(clean);
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      res.status = 301;
      res.headers.Set("Location", location);
      return nullptr;
    }
  }
  bool method_mismatch = false;
  // A path without a leading '/' skips matching and ends in 404.
  if (!req.path.empty() && req.path.front() == '/') {
    std::vector<std::string_view> segments;
    SplitViews(req.path, segments);
    for (const Entry& route : routes_) {
      if (!Matches(route, segments)) continue;
      // Empty methods accept any method. A mismatch keeps searching, so a later route with the
      // same pattern can still take the request.
      if (!route.methods.empty() && std::find(route.methods.begin(), route.methods.end(),
                                              req.method) == route.methods.end()) {
        method_mismatch = true;
        continue;
      }
      Annotate(route, segments, req);
      return &route;
    }
  }
  // Cleared so nothing from an earlier match lingers and the logs fall back to the decoded path.
  req.path_vars.clear();
  req.log_path.clear();
  if (method_mismatch) {
    // Reached only when some route fit the path but not the method; only the status is set.
    res.status = 405;
    return nullptr;
  }
  WriteTextError(res, 404, "404 page not found");
  return nullptr;
}

const Router::Entry* Router::Begin(HttpRequest& req, HttpResponse& res) const {
  const Entry* route = Match(req, res);
  if (route == nullptr) return nullptr;
  // The gate sees only matched requests, so redirects, 404 and 405 answers take no token.
  if (gate_.admit && !gate_.admit(req, res)) return nullptr;
  // Handlers not marked as answering from memory go back to the caller to run through Finish.
  if (!route->answers_from_memory) return route;
  {
    NeverWaitScope scope;
    route->handler(req, res);
  }
  // A handler that sets move_to_pool asks to run again elsewhere; its partial answer is discarded
  // before the route goes back.
  if (res.move_to_pool) {
    res = HttpResponse();  // it runs again where it may wait
    return route;
  }
  // An answer made here is complete, so served runs now and Finish is not needed.
  if (gate_.served) gate_.served(req, res);
  return nullptr;
}

void Router::Finish(const Entry& entry, HttpRequest& req, HttpResponse& res) const {
  entry.handler(req, res);
  res.move_to_pool = false;  // already where it may wait
  if (gate_.served) gate_.served(req, res);
}

void Router::Serve(HttpRequest& req, HttpResponse& res) const {
  if (const Entry* rest = Begin(req, res)) Finish(*rest, req, res);
}

}  // namespace tally::httpd
