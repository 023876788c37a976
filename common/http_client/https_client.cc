/*
 * Sends requests through one lazily built Transport shared by every caller. Each shape builds its
 * URL with MakeUrl and its request with NewRequest, and applies the caller's headers with
 * SetHeaders. It then sets its own Content-Type, so that type replaces any the caller gave, and
 * passes the request to Send. Send fills the ResponsePack only when an answer arrived. Every
 * earlier failure leaves the pack as constructed and writes one line: to standard output for Get,
 * through Diagnose for the other shapes.
 */
#include "common/http_client/https_client.h"

#include <fmt/format.h>

#include "common/http_client/diagnostics.h"
#include "common/settings.h"

namespace tally::http {
namespace {

bool OnConsole(const ClientConfig& config) {
  return config.diagnostics == ClientConfig::Diagnostics::kStandardOutput;
}

}  // namespace

HttpsClient::HttpsClient(ClientConfig config) : config_(std::move(config)) {}

HttpsClient::~HttpsClient() = default;

Transport* HttpsClient::SharedTransport() {
  // Fast path without the mutex: the acquire load pairs with the release store below, so a caller
  // that sees the pointer also sees the finished Transport.
  if (Transport* ready = transport_.load(std::memory_order_acquire)) return ready;
  std::lock_guard<std::mutex> lock(build_mu_);
  // Checked again under the mutex, so callers that missed the fast path together still build only
  // one Transport.
  if (owned_ == nullptr) {
    owned_ = Transport::Create(config_);
    // A failed build stores nothing, so the next call tries again.
    if (owned_ == nullptr) return nullptr;
    ++transports_built_;
    transport_.store(owned_.get(), std::memory_order_release);
  }
  return owned_.get();
}

Status HttpsClient::Send(Transport& transport, const HttpRequest& request, ResponsePack& pack) {
  Result<HttpAnswer> answer = transport.RoundTrip(request);
  if (!answer) return answer.error();
  // Any status the peer sent, 404 or 405 included, is passed on with its body; only a failure to
  // get an answer is an error.
  pack.Code = answer->status;
  pack.Data = std::move(answer->body);
  pack.Arrived = true;
  return Ok();
}

ResponsePack HttpsClient::Get(const std::string& host, int port, const std::string& path,
                              const HeaderMap& headers) {
  ResponsePack pack;
  Transport* transport = SharedTransport();
  if (transport == nullptr) return pack;  // nothing is sent without a transport
  Result<HttpRequest> request = NewRequest("GET", MakeUrl(host, port, path), "");
  if (!request) {
    // Get writes both of its failures to standard output whatever config_.diagnostics says, unlike
    // the other shapes.
    PrintLine(request.error().message);
    return pack;
  }
  SetHeaders(*request, headers);
  if (Status sent = Send(*transport, *request, pack); !sent)
    PrintLine("http get error: " + sent.error().message);
  return pack;
}

ResponsePack HttpsClient::PostForm(const std::string& host, int port, const std::string& path,
                                   const HeaderMap& headers, const FormValues& values) {
  ResponsePack pack;
  Transport* transport = SharedTransport();
  if (transport == nullptr) return pack;  // nothing is sent without a transport
  Result<HttpRequest> request = NewRequest("POST", MakeUrl(host, port, path), EncodeForm(values));
  if (!request) {
    Diagnose(config_, request.error().message);
    return pack;
  }
  SetHeaders(*request, headers);
  // Set after SetHeaders so the form type replaces any Content-Type in `headers`.
  request->headers["Content-Type"] = "application/x-www-form-urlencoded";
  if (OnConsole(config_)) PrintLine("client post =" + MakeUrl(host, port, path));
  if (Status sent = Send(*transport, *request, pack); !sent)
    Diagnose(config_, "https post error: " + sent.error().message);
  return pack;
}

ResponsePack HttpsClient::GetWithQuery(const std::string& host, int port, const std::string& path,
                                       const HeaderMap& headers, const FormValues* values) {
  ResponsePack pack;
  Transport* transport = SharedTransport();
  if (transport == nullptr) return pack;  // nothing is sent without a transport
  std::string url = MakeUrl(host, port, path);
  // E.g. {"page": {"1", "2"}} gives "<url>?page=1&page=2"; a null pointer sends the bare path, and
  // an empty map adds a lone "?".
  if (values != nullptr) url += "?" + EncodeForm(*values);
  Result<HttpRequest> request = NewRequest("GET", url, "");
  if (!request) {
    Diagnose(config_, request.error().message);
    return pack;
  }
  SetHeaders(*request, headers);
  // Unlike PostForm's line, this one is printed whatever the configuration.
  PrintLine("client get = " + url);
  if (Status sent = Send(*transport, *request, pack); !sent)
    Diagnose(config_, "https get error: " + sent.error().message);
  return pack;
}

ResponsePack HttpsClient::PostJson(const std::string& host, int port, const std::string& path,
                                   const HeaderMap& headers, const std::string& json_body) {
  ResponsePack pack;
  Transport* transport = SharedTransport();
  if (transport == nullptr) return pack;  // nothing is sent without a transport
  Result<HttpRequest> request = NewRequest("POST", MakeUrl(host, port, path), json_body);
  if (!request) {
    Diagnose(config_, request.error().message);
    return pack;
  }
  SetHeaders(*request, headers);
  request->headers["Content-Type"] = "application/json;charset=UTF-8";
  if (Status sent = Send(*transport, *request, pack); !sent)
    Diagnose(config_, sent.error().message);
  return pack;
}

ResponsePack HttpsClient::UploadFile(const std::string& host, int port, const std::string& path,
                                     const FormFields& fields, const std::string& file_field,
                                     const HeaderMap& headers, const std::string& file_path) {
  ResponsePack pack;
  Transport* transport = SharedTransport();
  if (transport == nullptr) return pack;  // nothing is sent without a transport
  auto failed = [this](const Error& error) {
    Diagnose(config_, "https send file (post form-data) error: " + error.message);
  };
  // The body is laid out before the request is built, so a file that cannot be opened is reported
  // and nothing is sent.
  Result<MultipartBody> body = BuildUploadBody(file_field, file_path, fields);
  if (!body) {
    failed(body.error());
    return pack;
  }
  Result<HttpRequest> request = NewRequest("POST", MakeUrl(host, port, path), std::string());
  if (!request) {
    failed(request.error());
    return pack;
  }
  // The streamed body takes the place of the empty string given to NewRequest; the file's bytes
  // are read while the request is sent.
  request->streamed = std::move(body->body);
  SetHeaders(*request, headers);
  // The multipart Content-Type carries the boundary, so it is set last, over any value from the
  // caller.
  request->headers["Content-Type"] = body->content_type;
  if (Status sent = Send(*transport, *request, pack); !sent) failed(sent.error());
  return pack;
}

std::unique_ptr<HttpsClient> NewPlatformClient(const Settings& settings, FatalLatch& fatal) {
  return std::make_unique<HttpsClient>(PlatformClientConfig(settings, fatal));
}

std::string MakeUrl(const std::string& host, int port, const std::string& path) {
  return fmt::format("https://{}:{}{}", host, port, path);
}

}  // namespace tally::http
