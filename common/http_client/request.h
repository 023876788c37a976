// One outgoing request before it is sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_client/encoding.h"
#include "common/result.h"

namespace tally::http {

// A body sent as it is read, so a large file never sits in memory: `head`, then `file_size`
// bytes of the file at `file_path`, then `tail`.
struct StreamedBody {
  std::string head;
  std::string file_path;
  int64_t file_size = 0;
  std::string tail;

  int64_t total() const {
    return static_cast<int64_t>(head.size()) + file_size + static_cast<int64_t>(tail.size());
  }
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string host;  // from the URL, as the connection limits count hosts
  int port = 0;
  std::map<std::string, std::string> headers;  // canonical name -> value
  std::string body;
  std::optional<StreamedBody> streamed;  // when set, sent in place of `body`
};

// Parses `url` (an https URL with a host) and makes the request. Fails when the URL is unusable;
// the error text names it ("parse \"<url>\": ..."), with secrets in its query masked.
Result<HttpRequest> NewRequest(std::string method, std::string url, std::string body);

// For each name in `headers`, sets the header of that name in canonical form to the first value
// listed for it (a name without values is skipped). Replaces what the request held under that
// name.
void SetHeaders(HttpRequest& request, const HeaderMap& headers);

}  // namespace tally::http
