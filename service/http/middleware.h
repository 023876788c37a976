// The wrappers that the routed requests of both servers pass.
#pragma once

#include <string>
#include <vector>

#include "service/http/message.h"
#include "service/http/rate_limiter.h"
#include "service/http/router.h"

namespace tally::httpd {

// Middleware as a router's gate, for a server that routes on the connection's strand: the
// target line, the bucket and the 429 answer at admission (the strand), the time-taken line
// once the handler has answered (wherever it ran), timed from admission. `limiter` must outlive
// the gate.
Gate RequestGate(IPRateLimiter& limiter);

// The router of `routes` with RequestGate, as a server's entry: requests are routed, refused
// and answered from memory on their connection's strand, and only the other routes' handlers
// run on the handler pool.
RoutedServe ServeRoutes(std::vector<Route> routes, IPRateLimiter& limiter);

// Around every routed request: logs the request target, takes a token from the bucket of the
// request's remote address in `limiter` and calls `next`, or answers 429 "Too Many
// Requests\n" without calling it; then logs the method, the path and the time taken
// ("GET /isWatching 1.52ms"). Secrets are masked in both lines: secret path variables and the
// values of secret query parameters (mask.h). `limiter` must outlive the handler.
Handler Middleware(IPRateLimiter& limiter, Handler next);

// Around each launcher route: logs the request's origin and method; a request whose "Origin"
// is not one of `allowed_origins` (canonical form, web_origin.h), or that sends none, is
// answered 403 with no body and no cross-origin headers, and `next` does not run. An allowed
// one gets the cross-origin answer headers, naming its own origin as the one allowed; OPTIONS
// is answered with 204 and no body, every other method by `next`. Every answer varies by
// "Origin".
Handler Cors(std::vector<std::string> allowed_origins, Handler next);

// The request target as logged: the path and query as sent, with the secrets masked.
std::string LoggedTarget(const HttpRequest& req);

}  // namespace tally::httpd
