// The project's HTTPS client with mutual TLS: three request shapes that always answer with a
// ResponsePack. One instance per peer and key material (the service's platform client, later
// the desktop program's local-service client); create it once and hand it to its users.
//
// Thread-safe. The transport is built on first use, exactly once even when the first calls
// arrive together; a failed build is tried again by the next call, and a call without a
// transport sends nothing and returns Code 500 with empty Data.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/http_client/client_config.h"
#include "common/http_client/encoding.h"
#include "common/http_client/multipart.h"
#include "common/http_client/request.h"
#include "common/http_client/response_pack.h"
#include "common/http_client/transport.h"

namespace tally {
struct Settings;
}

namespace tally::http {

class HttpsClient {
 public:
  explicit HttpsClient(ClientConfig config);
  ~HttpsClient();

  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  const ClientConfig& config() const { return config_; }

  // The shared transport, built now if it does not exist yet; nullptr when it cannot be built
  // (the reason is logged by Transport::Create).
  Transport* SharedTransport();

  // GET "https://host:port/path" with `headers` and no body. Failures go to standard output:
  // the error alone when the request cannot be built, "http get error: " and the error when it
  // cannot be sent.
  ResponsePack Get(const std::string& host, int port, const std::string& path,
                   const HeaderMap& headers);

  // POST of `values` URL-encoded (names sorted), Content-Type
  // "application/x-www-form-urlencoded" besides `headers`. Failures are logged: the error alone
  // when the request cannot be built, "https post error: " and the error when it cannot be sent.
  // A console client (Diagnostics::kStandardOutput) first writes "client post =<url>".
  ResponsePack PostForm(const std::string& host, int port, const std::string& path,
                        const HeaderMap& headers, const FormValues& values);

  // GET "https://host:port/path?<values URL-encoded, names sorted>", or the bare path when
  // `values` is absent. Writes "client get = <url>" to standard output before sending;
  // failures: the error alone when the request cannot be built, "https get error: " and the
  // error when it cannot be sent.
  ResponsePack GetWithQuery(const std::string& host, int port, const std::string& path,
                            const HeaderMap& headers, const FormValues* values);

  // POST of `json_body` (already encoded by the caller), Content-Type
  // "application/json;charset=UTF-8" besides `headers`. Failures are reported with the error's
  // text alone; a body that cannot be read to its end leaves the answer at Code 500.
  ResponsePack PostJson(const std::string& host, int port, const std::string& path,
                        const HeaderMap& headers, const std::string& json_body);

  // POST of a multipart/form-data body: the file at `file_path` (read now) as the part
  // `file_field` ("file" when empty), then `fields`. Every failure is logged as
  // "https send file (post form-data) error: " and the error; nothing is sent when the file
  // cannot be read.
  ResponsePack UploadFile(const std::string& host, int port, const std::string& path,
                          const FormFields& fields, const std::string& file_field,
                          const HeaderMap& headers, const std::string& file_path);

  // Transports built so far: 1 once built, whatever the number of callers.
  int transports_built() const { return transports_built_.load(); }

 private:
  // Sends `request` and fills `pack` when an answer arrived; otherwise the error.
  static Status Send(Transport& transport, const HttpRequest& request, ResponsePack& pack);

  const ClientConfig config_;
  std::mutex build_mu_;                  // serialises building the transport
  std::unique_ptr<Transport> owned_;     // guarded by build_mu_
  std::atomic<Transport*> transport_{};  // set once, after the build succeeded
  std::atomic<int> transports_built_{0};
};

// The service's platform client, configured from its settings; unreadable key material is
// reported to `fatal`.
std::unique_ptr<HttpsClient> NewPlatformClient(const Settings& settings, FatalLatch& fatal);

// "https://host:port/path".
std::string MakeUrl(const std::string& host, int port, const std::string& path);

}  // namespace tally::http
