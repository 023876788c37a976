/*
 * Routes each PlatformRequest kind to the matching HttpsClient call, always at the host and port
 * the client is configured with.
 */
#include "service/remote/https_platform_client.h"

namespace tally::remote {

http::ResponsePack HttpsPlatformClient::Call(const PlatformRequest& request) {
  const std::string& host = client_.config().host;
  const int port = client_.config().port;
  switch (request.kind) {
    case PlatformRequest::Kind::kGet:
      return client_.Get(host, port, request.path, request.headers);
    case PlatformRequest::Kind::kPostForm:
      return client_.PostForm(host, port, request.path, request.headers, request.values);
    case PlatformRequest::Kind::kUploadFile:
      return client_.UploadFile(host, port, request.path, request.fields, request.file_field,
                                request.headers, request.file_path);
  }
  // Reached only for a kind outside the three cases, which gets a default ResponsePack.
  return {};
}

}  // namespace tally::remote
