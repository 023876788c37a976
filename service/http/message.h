// The transport-free request and answer that every handler of both HTTPS servers sees.
//
// A handler is a plain function of a parsed request and an answer to fill:
//
//   void HandleIsWatching(const HttpRequest& req, HttpResponse& res) {
//     res.headers.Set("Content-Type", "application/json; charset=utf-8");
//     std::string token = req.headers.Get("token");        // case-insensitive
//     std::string page = req.FormValue("page_index");       // body form field, else query
//     std::string ticket = req.PathVar("ticket");           // "/launchRpaApp/{ticket}"
//     OK.WithData(true).WriteWithReqId(res.Sink(), id);     // the envelope becomes the body
//   }
//
// The answer's status stays 200 unless the handler sets another. The transport adds
// Content-Length and drops the body where HTTP forbids one (HEAD, 204, 304); a status outside
// 100-999 is sent as 500 and a header field that could split the answer is dropped. A handler
// that throws gets 500 "Internal Server Error". The handler runs on a handler thread, never on
// an I/O thread, and may block (a platform call may take 60 s); it must not keep references to
// the request or the answer after it returns. The one exception is a route declared as
// answering from memory (router.h): its handler runs on the connection's strand and must never
// wait; when it finds it must after all, it sets `res.move_to_pool` and returns, and runs again
// on a handler thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tally::httpd {

// Header fields in arrival order. Names are matched case-insensitively; a name may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or an empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  // Replaces every field of that name by one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Decoded name/value pairs of a query string or a URL-encoded form, in arrival order.
class Values {
 public:
  // The first value of `name`, or an empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes a query string or an "application/x-www-form-urlencoded" body ("a=1&b=x+y").
// Pairs with a bad percent escape or a semicolon are skipped; the first such problem is
// reported in `error` when it is given. Never fails as a whole.
Values ParseQuery(std::string_view query, std::string* error = nullptr);

// Percent-encodes a path for a Location header: unreserved characters and "/$&+,:;=@" stay.
std::string EscapePath(std::string_view path);

// The path and query of a request target. The target is origin form ("/a/b?x=1"); an
// absolute form ("https://host/a?x=1") gives its path. Fails on a bad percent escape.
struct Target {
  std::string path;       // percent-decoded
  std::string raw_query;  // without the '?', still encoded
};
Result<Target> ParseTarget(std::string_view target);

struct HttpRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // decoded path of `target`
  std::string raw_query;
  std::string proto;  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  Headers headers;    // for HTTP/2 the ":authority" is given as "Host"
  std::string body;
  // The peer as "IP:port"; an IPv6 address in square brackets ("[::1]:50312").
  std::string remote_addr;
  // This machine's end of the connection, in the same form.
  std::string local_addr;
  // Filled by the router: the values of the route's path variables ("ticket" -> "abc").
  std::map<std::string, std::string, std::less<>> path_vars;
  // Filled by the router: `path` with the value of every secret path variable masked, for
  // log lines.
  std::string log_path;
  // Set by the router's gate: when the request was admitted (its log line's time taken).
  std::chrono::steady_clock::time_point admitted{};

  std::string PathVar(std::string_view name) const;
  Values Query() const { return ParseQuery(raw_query); }
  // The form fields of the body when "Content-Type" is "application/x-www-form-urlencoded"
  // and the method is POST, PUT or PATCH; otherwise none.
  Values PostForm() const;
  // The first value of `name` among the body's form fields, else in the query string;
  // empty when neither has it.
  std::string FormValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by the handler of a route answering from memory that finds, on the connection's
  // strand, that its answer needs a wait (a token the session table does not hold): what it
  // wrote is dropped and it runs again on the handler pool. It must have changed nothing yet.
  bool move_to_pool = false;

  // Appends to the body; returns the number of bytes taken (all of them). Lets the envelope
  // writer use the answer as its writer.
  size_t Write(std::string_view bytes) {
    body.append(bytes);
    return bytes.size();
  }
  // Write() as a sink for the envelope writer: `OK.WriteWithReqId(res.Sink(), id)`. The sink
  // refers to this answer; use it only while the handler runs.
  std::function<Result<size_t>(std::string_view)> Sink() {
    return [this](std::string_view bytes) -> Result<size_t> { return Write(bytes); };
  }
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// The plain-text error answer: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and `text` followed by a line feed as the body.
void WriteTextError(HttpResponse& res, int status, std::string_view text);

}  // namespace tally::httpd
