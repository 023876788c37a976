// Every call the service makes to the platform, typed: one method per call with its request and
// its answer, over the PlatformClient transport. The answer holds the HTTP status and body as they
// came, the envelope when the status is 200 and the body is one, and the data decoded as the
// call's record.
//
// A 10008 answer (a newer desktop program is required) to the log-in, the company list or an
// upload is recognised here and nowhere else: its data is read as a release notice and, when that
// succeeds, the force-update hook runs with it before the answer is returned. The version check
// and the launcher's ticket check pass 10008 on like any other code.
//
//   remote::PlatformApi api(client, [&](const model::AppReleaseNotify& n) { ... });
//   remote::LoginAnswer answer = api.Login({name, password, device});
//
// Thread-safe: the transport is, and the hook must be.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "service/envelope/response.h"
#include "service/model/release_notice.h"
#include "service/model/user_records.h"
#include "service/remote/platform_client.h"

namespace tally::remote {

// The version of this client, sent as the header client_version with the calls that carry it,
// and the version the local version check reports.
inline constexpr char kClientVersion[] = "1.1.0";

// Runs with the release notice of a 10008 answer that forces the update. Runs on the thread of
// the call (a request thread or an upload worker).
using ForceUpdateHook = std::function<void(const model::AppReleaseNotify& notice)>;

// One platform answer.
struct PlatformAnswer {
  int status = 500;  // HTTP status; 500 with an empty body when no answer came
  std::string body;
  // The decoded envelope; an error when the status is not 200 or the body is no envelope.
  Result<envelope::Response> envelope = MakeError("no answer");
  // Code 10008 with a readable release notice on a call that forces the update: the hook ran.
  bool update_forced = false;

  bool Delivered() const { return status == 200; }
  // A transport failure: status 500 without a byte of body.
  bool NoAnswer() const { return status == 500 && body.empty(); }
  // Code 10008 (ErrAppNeedUpdate): a newer desktop program is required; the data is a release
  // notice.
  bool NeedsUpdate() const;
};

// An answer whose data is read as a T (a record with FromJson).
template <typename T>
struct TypedAnswer : PlatformAnswer {
  // The envelope's data as a T; a failure to read it is logged by the envelope
  // ("RetrieveResponseObject error: ...").
  Result<T> Data() const {
    if (!envelope) return envelope.error();
    T value;
    if (Status s = envelope->RetrieveResponseObject(value); !s) return s.error();
    return value;
  }
};

// The company list of "/getUploadSettings": the data is a JSON list of companies.
struct CompanyList {
  std::vector<model::CompanyUserInfo> items;
  Status FromJson(const nlohmann::json& j);
};

// POST "/rpaLogin" with client_version: name, passwd, device.
struct LoginRequest {
  std::string name;
  std::string password;
  std::string device;
};
using LoginAnswer = TypedAnswer<model::UserInfo>;

// POST "/getUploadSettings" with client_version: token (the local session token), device,
// user_id.
struct UploadSettingsRequest {
  std::string token;
  std::string device;
  int64_t user_id = 0;
};
using UploadSettingsAnswer = TypedAnswer<CompanyList>;

// GET "/checkRpaClientVersion" with client_version; the data is a release notice whatever the
// code.
using VersionAnswer = TypedAnswer<model::AppReleaseNotify>;

// POST "/checkAppLauncherTicket" without a version header: ticket, device, time_stamp. The data
// of a confirmed ticket is its user.
struct TicketRequest {
  std::string ticket;
  std::string device;
  std::string time_stamp;
};
using TicketAnswer = TypedAnswer<model::UserInfo>;

// POST "/throwsinglepack" with client_version, multipart: the file as the part "files", then
// user_id, company_id, device, signature, batchNo, batchIndex, batchTotal.
struct UploadRequest {
  int64_t user_id = 0;
  int64_t company_id = 0;
  std::string device;
  std::string signature;
  std::string batch_no;
  int64_t batch_index = 0;
  int64_t batch_total = 0;
  std::string file_path;
};
struct UploadAnswer : PlatformAnswer {
  // The address of the stored file: the data as a text. Fails with what the data is instead
  // ("absent", or its JSON kind).
  Result<std::string> Address() const;
};

class PlatformApi {
 public:
  // `client` must outlive this object; `force_update` may be empty (a 10008 answer then only
  // comes back as it is).
  PlatformApi(PlatformClient& client, ForceUpdateHook force_update)
      : client_(client), force_update_(std::move(force_update)) {}

  PlatformApi(const PlatformApi&) = delete;
  PlatformApi& operator=(const PlatformApi&) = delete;

  LoginAnswer Login(const LoginRequest& request);
  UploadSettingsAnswer UploadSettings(const UploadSettingsRequest& request);
  VersionAnswer CheckClientVersion();
  TicketAnswer CheckLauncherTicket(const TicketRequest& request);
  // Logs the answer: "upload unzip file failed! error code = N" for a status other than 200,
  // else "upload unzip file returned: <body>", and "json unmarshall failed! error: ..." for a
  // body that is no envelope.
  UploadAnswer Upload(const UploadRequest& request);

 private:
  enum class OnUpdate { kPassOn, kForce };
  // Decodes the envelope of a status-200 answer and, with kForce, applies the 10008 rule.
  void Receive(http::ResponsePack pack, OnUpdate on_update, PlatformAnswer& answer) const;

  PlatformClient& client_;
  const ForceUpdateHook force_update_;
};

}  // namespace tally::remote
