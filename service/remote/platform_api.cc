/*
 * Turns each platform endpoint into a typed call. Each method builds a PlatformRequest, adding the
 * client version header where the endpoint takes it, sends it through the PlatformClient and hands
 * the raw response to Receive. Receive records the HTTP status and body and parses the envelope
 * only for a delivered answer. For calls made with OnUpdate::kForce, it also fires the
 * force-update hook when the envelope asks for an update and its notice decodes. Answer types add
 * their own decoding on top, as UploadAnswer::Address does.
 */
#include "service/remote/platform_api.h"

#include "common/json/decode.h"
#include "common/log.h"
#include "service/envelope/predefined.h"
#include "service/model/wire_names.h"

namespace tally::remote {
namespace {

http::HeaderMap VersionHeader() { return {{wire::kClientVersion, {kClientVersion}}}; }

}  // namespace

// False when the envelope failed to parse or was never parsed, so such an answer never counts as
// asking for an update.
bool PlatformAnswer::NeedsUpdate() const {
  return envelope && envelope->Code == envelope::ErrAppNeedUpdate().Code;
}

Status CompanyList::FromJson(const nlohmann::json& j) { return json::DecodeValue(j, items); }

// The error text names what was found instead of a string: "absent", or the JSON kind of the
// payload.
Result<std::string> UploadAnswer::Address() const {
  const nlohmann::json* data = envelope ? envelope->Data.generic() : nullptr;
  if (data == nullptr) return MakeError("absent");
  if (!data->is_string()) return MakeError(std::string(json::KindName(*data)));
  return data->get<std::string>();
}

// The status and body are always filled in first, so a caller can still log or inspect an
// undelivered answer.
void PlatformApi::Receive(http::ResponsePack pack, OnUpdate on_update,
                          PlatformAnswer& answer) const {
  answer.status = pack.Code;
  answer.body = std::move(pack.Data);
  if (!answer.Delivered()) {
    answer.envelope = MakeError("HTTP status " + std::to_string(answer.status));
    return;
  }
  answer.envelope = envelope::ParseResponse(answer.body);
  // Calls made with kPassOn only expose NeedsUpdate to their caller; update_forced and the hook
  // are left untouched.
  if (on_update != OnUpdate::kForce || !answer.NeedsUpdate()) return;
  model::AppReleaseNotify notice;
  if (!answer.envelope->RetrieveResponseObject(notice)) return;
  // update_forced is set as soon as the notice decodes, even when no hook is installed.
  answer.update_forced = true;
  if (force_update_) force_update_(notice);
}

LoginAnswer PlatformApi::Login(const LoginRequest& request) {
  LoginAnswer answer;
  Receive(client_.Call(PlatformRequest::PostForm("/rpaLogin", VersionHeader(),
                                                 {{wire::kName, {request.name}},
                                                  {wire::kPlatformPassword, {request.password}},
                                                  {wire::kDevice, {request.device}}})),
          OnUpdate::kForce, answer);
  return answer;
}

UploadSettingsAnswer PlatformApi::UploadSettings(const UploadSettingsRequest& request) {
  UploadSettingsAnswer answer;
  Receive(
      client_.Call(PlatformRequest::PostForm("/getUploadSettings", VersionHeader(),
                                             {{wire::kToken, {request.token}},
                                              {wire::kDevice, {request.device}},
                                              {wire::kUserId, {std::to_string(request.user_id)}}})),
      OnUpdate::kForce, answer);
  return answer;
}

VersionAnswer PlatformApi::CheckClientVersion() {
  VersionAnswer answer;
  Receive(client_.Call(PlatformRequest::Get("/checkRpaClientVersion", VersionHeader())),
          OnUpdate::kPassOn, answer);
  return answer;
}

TicketAnswer PlatformApi::CheckLauncherTicket(const TicketRequest& request) {
  TicketAnswer answer;
  // This endpoint is sent without the version header.
  Receive(client_.Call(PlatformRequest::PostForm("/checkAppLauncherTicket", {},
                                                 {{wire::kTicket, {request.ticket}},
                                                  {wire::kDevice, {request.device}},
                                                  {wire::kTimeStamp, {request.time_stamp}}})),
          OnUpdate::kPassOn, answer);
  return answer;
}

UploadAnswer PlatformApi::Upload(const UploadRequest& request) {
  const http::FormFields fields = {
      {wire::kUserId, std::to_string(request.user_id)},
      {wire::kCompanyId, std::to_string(request.company_id)},
      {wire::kDevice, request.device},
      {wire::kUploadSignature, request.signature},
      {wire::kBatchNo, request.batch_no},
      {wire::kBatchIndex, std::to_string(request.batch_index)},
      {wire::kBatchTotal, std::to_string(request.batch_total)},
  };
  http::ResponsePack pack = client_.Call(PlatformRequest::UploadFile(
      "/throwsinglepack", VersionHeader(), fields, wire::kUploadFile, request.file_path));
  // Logged before the answer is judged, so that a forced update follows its answer in the log.
  if (pack.Code != 200) {
    TLOG("upload unzip file failed! error code = {}", pack.Code);
  } else {
    TLOG("upload unzip file returned: {}", pack.Data);
  }
  UploadAnswer answer;
  Receive(std::move(pack), OnUpdate::kForce, answer);
  // A delivered answer that fails to parse is logged here; an undelivered one was already logged
  // above with its status code.
  if (answer.Delivered() && !answer.envelope) {
    TLOG("json unmarshall failed! error: {}", answer.envelope.error().message);
  }
  return answer;
}

}  // namespace tally::remote
