// "/rpaLogin", the watch control and the version check.
#include <optional>
#include <utility>

#include "common/log.h"
#include "service/api/local_api.h"
#include "service/envelope/predefined.h"
#include "service/envelope/request_id.h"

namespace tally::api {
namespace {

// The platform's answer as an envelope, or nothing when this request has been answered
// already: ErrRequest when the call failed, ErrInternalInfo when the body is no envelope.
std::optional<envelope::Response> PlatformEnvelope(const http::ResponsePack& pack,
                                                   httpd::HttpResponse& res,
                                                   const std::string& request_id) {
  if (pack.Code != 200) {
    Answer(res, envelope::ErrRequest(), request_id);
    return std::nullopt;
  }
  Result<envelope::Response> answer = envelope::ParseResponse(pack.Data);
  if (!answer) {
    Answer(res, envelope::ErrInternalInfo(), request_id);
    return std::nullopt;
  }
  return std::move(*answer);
}

}  // namespace

void LocalApi::appUserLoginHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("appLogin", '@');
  res.headers.Set("Content-Type", kJsonType);
  const std::string name = req.FormValue("name");
  const std::string password = req.FormValue("password");
  if (name.empty() || password.empty()) {
    TLOG("{} invalid user name/password {}", id, name);
    res.status = 400;
    return;
  }
  const std::string device = deps_.device.GetDeviceUUID();
  std::optional<envelope::Response> answer =
      PlatformEnvelope(platform_.Login(name, password, device), res, id);
  if (!answer) return;
  if (!CheckRpaServerResult(res, id, *answer, deps_.sessions)) return;
  std::optional<model::UserInfo> user = StartSession(res, id, *answer, device, deps_.sessions);
  if (!user) return;
  Answer(res, envelope::OK().WithData(model::ToLocalUser(*user)), id);
}

void LocalApi::isWatchingHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("isWatching", '@');
  res.headers.Set("Content-Type", kJsonType);
  if (!SignedInUser(req, res, id)) return;
  Answer(res, envelope::OK().WithData(!deps_.watcher.Paused()), id);
}

void LocalApi::stopWatchingHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("stopWatching", '@');
  res.headers.Set("Content-Type", kJsonType);
  if (!SignedInUser(req, res, id)) return;
  deps_.watcher.PauseWatching();
  Answer(res, envelope::OK(), id);
}

void LocalApi::startWatchingHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("startWatching", '-');
  res.headers.Set("Content-Type", kJsonType);
  if (!SignedInUser(req, res, id)) return;
  deps_.watcher.ResumeWatching();
  Answer(res, envelope::OK(), id);
}

void LocalApi::checkAppVersionHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("checkAppVersion", '-');
  res.headers.Set("Content-Type", kJsonType);
  if (!SignedInUser(req, res, id)) return;
  std::optional<envelope::Response> answer =
      PlatformEnvelope(platform_.CheckRpaClientVersion(), res, id);
  if (!answer) return;
  // The notice is read whatever the platform's code.
  model::AppReleaseNotify notice;
  if (Status s = answer->RetrieveResponseObject(notice); !s) {
    TLOG("RetrieveResponseObject failed! error: {}", s.error().message);
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  notice.Version = kClientVersion;
  Answer(res, envelope::OK().WithData(notice), id);
}

}  // namespace tally::api
