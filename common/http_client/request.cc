/*
 * Turns a method, URL and body into an HttpRequest. libcurl's URL parser first checks that the URL
 * is https, then yields its host and port. SetHeaders copies caller headers into the request under
 * canonical names.
 */
#include "common/http_client/request.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "common/mask.h"

namespace tally::http {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* s) const { curl_free(s); }
};

}  // namespace

Result<HttpRequest> NewRequest(std::string method, std::string url, std::string body) {
  // Every parse error names the URL with its query secrets masked, so a token in the query does
  // not reach the error text.
  auto fail = [&url](std::string_view why) {
    return MakeError("parse \"" + MaskQuerySecrets(url) + "\": " + std::string(why));
  };
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return fail("no scheme");
  std::unique_ptr<char, CurlStringFree> scheme(raw);
  if (std::string_view(scheme.get()) != "https") return fail("unsupported scheme");
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return fail("no host");
  std::unique_ptr<char, CurlStringFree> host(raw);
  // CURLU_DEFAULT_PORT makes libcurl return the scheme's default port (443 for https) when the URL
  // gives none. So atoi below always gets a number.
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return fail("no port");
  }
  std::unique_ptr<char, CurlStringFree> port(raw);

  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.host = host.get();
  // Host and port together form the transport's host:port key for connection limits and the idle
  // pool.
  request.port = std::atoi(port.get());
  request.body = std::move(body);
  return request;
}

void SetHeaders(HttpRequest& request, const HeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    // Only the first value is kept: Accept with values a and b sets Accept to a. If two names
    // share a canonical form, the one later in the map's order wins.
    request.headers[CanonicalHeaderKey(name)] = values.front();
  }
}

}  // namespace tally::http
