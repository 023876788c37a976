// The platform over the project's HTTPS client with mutual TLS: each request shape goes to the
// client call of that shape, at the host and port the client is configured with.
#pragma once

#include "common/http_client/https_client.h"
#include "service/remote/platform_client.h"

namespace tally::remote {

class HttpsPlatformClient : public PlatformClient {
 public:
  // `client` must outlive this object.
  explicit HttpsPlatformClient(http::HttpsClient& client) : client_(client) {}

  http::ResponsePack Call(const PlatformRequest& request) override;

 private:
  http::HttpsClient& client_;
};

}  // namespace tally::remote
