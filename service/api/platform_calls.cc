/*
 * Builds the three platform requests that the local API's endpoints send and passes each to the
 * shared platform client, returning its answer unchanged. Every request carries the client_version
 * header from VersionHeader.
 */
#include "service/api/platform_calls.h"

namespace tally::api {

using remote::PlatformRequest;

http::HeaderMap PlatformCalls::VersionHeader() { return {{"client_version", {kClientVersion}}}; }

http::ResponsePack PlatformCalls::Login(const std::string& name, const std::string& password,
                                        const std::string& device) {
  return client_.Call(PlatformRequest::PostForm(
      "/rpaLogin", VersionHeader(),
      {{"name", {name}}, {"passwd", {password}}, {"device", {device}}}));
}

http::ResponsePack PlatformCalls::GetUploadSettings(const std::string& token,
                                                    const std::string& device, int64_t user_id) {
  // user_id goes out as its decimal text because every form value is a string; for example, 1001
  // is sent as "1001".
  return client_.Call(PlatformRequest::PostForm(
      "/getUploadSettings", VersionHeader(),
      {{"token", {token}}, {"device", {device}}, {"user_id", {std::to_string(user_id)}}}));
}

http::ResponsePack PlatformCalls::CheckRpaClientVersion() {
  return client_.Call(PlatformRequest::Get("/checkRpaClientVersion", VersionHeader()));
}

}  // namespace tally::api
