// The platform calls of the local API's endpoints, each with the header client_version. The
// answers come back as they are (status and body); a call that got no answer has Code 500.
// Thread-safe: the client is.
#pragma once

#include <cstdint>
#include <string>

#include "service/remote/platform_client.h"

namespace tally::api {

// The version of this client, sent as client_version and answered by "/checkAppVersion".
inline constexpr char kClientVersion[] = "1.1.0";

class PlatformCalls {
 public:
  // `client` is the service's one platform client; it must outlive this object.
  explicit PlatformCalls(remote::PlatformClient& client) : client_(client) {}

  // POST "/rpaLogin": name, passwd, device.
  http::ResponsePack Login(const std::string& name, const std::string& password,
                           const std::string& device);
  // POST "/getUploadSettings": token (the local session token), device, user_id.
  http::ResponsePack GetUploadSettings(const std::string& token, const std::string& device,
                                       int64_t user_id);
  // GET "/checkRpaClientVersion", no parameters.
  http::ResponsePack CheckRpaClientVersion();

 private:
  static http::HeaderMap VersionHeader();

  remote::PlatformClient& client_;
};

}  // namespace tally::api
