// "/rpaLogin", the watch control and the version check.
#include <optional>
#include <utility>

#include "common/log.h"
#include "service/api/local_api.h"
#include "service/envelope/predefined.h"
#include "service/envelope/request_id.h"
#include "service/model/wire_names.h"

namespace tally::api {
namespace {

// Whether the platform's answer holds an envelope; when not, this request is answered:
// ErrRequest when the call failed, ErrInternalInfo when the body is no envelope.
bool HasEnvelope(const remote::PlatformAnswer& answer, httpd::HttpResponse& res,
                 const std::string& request_id) {
  // Delivery is tested first, so a call that got no answer never reaches the envelope test.
  if (!answer.Delivered()) {
    Answer(res, envelope::ErrRequest(), request_id);
    return false;
  }
  if (!answer.envelope) {
    Answer(res, envelope::ErrInternalInfo(), request_id);
    return false;
  }
  return true;
}

}  // namespace

void LocalApi::HandleLogin(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  // Each handler makes its identifier before any check, so a refused request is still logged and
  // answered with it; here the prefix is appLogin and the separator is '@'.
  const std::string id = envelope::MakeRequestId("appLogin", '@');
  res.headers.Set("Content-Type", kJsonType);
  const std::string name = req.FormValue(wire::kName);
  const std::string password = req.FormValue(wire::kPassword);
  // A missing name or password gets a bare status 400 with no envelope, and only the name reaches
  // the log.
  if (name.empty() || password.empty()) {
    TLOG("{} invalid user name/password {}", id, name);
    res.status = 400;
    return;
  }
  // The same device identifier is sent to the platform and then binds the session token that
  // StartSession makes for it.
  const std::string device = deps_.device.GetDeviceUUID();
  const remote::LoginAnswer answer = deps_.platform.Login({name, password, device});
  // The three checks run in this order, and each writes its own answer when it fails: first no
  // answer or no envelope, then a non-200 code, then no user or a token that could not be stored.
  if (!HasEnvelope(answer, res, id)) return;
  if (!CheckRpaServerResult(res, id, answer)) return;
  std::optional<model::UserInfo> user =
      StartSession(res, id, answer.Data(), device, deps_.sessions);
  if (!user) return;
  Answer(res, envelope::OK().WithData(model::ToLocalUser(*user)), id);
}

void LocalApi::HandleIsWatching(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("isWatching", '@');
  res.headers.Set("Content-Type", kJsonType);
  // A refused token has already been answered with ErrUserCaptcha, so the handler only returns.
  if (!SignedInUser(req, res, id)) return;
  // The data is true exactly when the watcher is not paused.
  Answer(res, envelope::OK().WithData(!deps_.watcher.Paused()), id);
}

void LocalApi::HandleStopWatching(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("stopWatching", '@');
  res.headers.Set("Content-Type", kJsonType);
  if (!SignedInUser(req, res, id)) return;
  deps_.watcher.PauseWatching();
  Answer(res, envelope::OK(), id);
}

void LocalApi::HandleStartWatching(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("startWatching", '-');
  res.headers.Set("Content-Type", kJsonType);
  if (!SignedInUser(req, res, id)) return;
  deps_.watcher.ResumeWatching();
  Answer(res, envelope::OK(), id);
}

void LocalApi::HandleCheckAppVersion(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("checkAppVersion", '-');
  res.headers.Set("Content-Type", kJsonType);
  if (!SignedInUser(req, res, id)) return;
  const remote::VersionAnswer answer = deps_.platform.CheckClientVersion();
  if (!HasEnvelope(answer, res, id)) return;
  // The notice is read whatever the platform's code.
  Result<model::AppReleaseNotify> notice = answer.Data();
  // An unreadable notice is logged with its parse error and answered with ErrInternalInfo, not
  // with the platform's code.
  if (!notice) {
    TLOG("RetrieveResponseObject failed! error: {}", notice.error().message);
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  // The reply's Version is replaced with remote::kClientVersion, and the rest of the notice stays
  // as the platform sent it.
  notice->Version = remote::kClientVersion;
  Answer(res, envelope::OK().WithData(*notice), id);
}

}  // namespace tally::api
