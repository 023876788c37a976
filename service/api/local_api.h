// The endpoints of the local API: log-in and watch control, the version check, the company
// folder settings, the processed-file queries and the retry of an archive's failed files. Each handler answers one envelope with the
// request's identifier (HTTP status 200 whatever its code) unless it names another status.
//
//   api::LocalApi api(deps);
//   std::vector<httpd::Route> routes = api::LocalApiRoutes(api);   // local_api_routes.h
//
// Thread-safe: handlers run on many request threads at once. The only state of its own is the
// lock that orders two saves of the same company's folders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_user.h"
#include "service/api/folder_records.h"
#include "service/api/keyed_mutex.h"
#include "service/api/sessions.h"
#include "service/envelope/response.h"
#include "service/http/message.h"
#include "service/identity/device.h"
#include "service/identity/token.h"
#include "service/remote/platform_api.h"
#include "service/watch/folder_watcher.h"
#include "service/store/store.h"

namespace tally::api {

// The long-lived objects the endpoints use; all must outlive the LocalApi.
struct ApiDeps {
  store::Store& store;
  watch::FolderWatcher& watcher;
  identity::DeviceIdentity& device;
  identity::TokenService& tokens;
  // The platform; its force-update hook ends every session of `sessions`.
  remote::PlatformApi& platform;
  // The session cache, shared with the launcher and the platform's force-update hook.
  Sessions& sessions;
  // Registered with every folder that "/setFolders" sets: the new-file processing, whose file
  // work in the folder runs as the given local account.
  std::function<watch::WatchCallback(const platform::LocalUser& folder_user)> new_file;
  // Sends the failed files of the user's (platform user id) archive again and gives their
  // number; refused with the reason in words for the user. Empty: "/retryFailedFiles" answers
  // the internal error.
  std::function<Result<int64_t>(int64_t user_id, int64_t zip_id)> retry_failed_files;
};

class LocalApi {
 public:
  explicit LocalApi(ApiDeps deps);

  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  Sessions& sessions() { return deps_.sessions; }

  // The handlers, each named by its route in service/api/local_api.json.
  // "/rpaLogin", "/isWatching", "/stopWatching", "/startWatching", "/checkAppVersion".
  void HandleLogin(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleIsWatching(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleStopWatching(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleStartWatching(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleCheckAppVersion(const httpd::HttpRequest& req, httpd::HttpResponse& res);

  // "/queryUserSettings", "/getFolders", "/setFolders".
  void HandleCompanyList(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleGetFolders(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleSetFolders(const httpd::HttpRequest& req, httpd::HttpResponse& res);

  // "/queryZipFilesNumber", "/queryZipFiles", "/queryUploadFiles".
  void HandleArchiveCount(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleArchives(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  void HandleArchiveFiles(const httpd::HttpRequest& req, httpd::HttpResponse& res);
  // "/retryFailedFiles": sends the failed files of one archive of the user again.
  void HandleRetryFailedFiles(const httpd::HttpRequest& req, httpd::HttpResponse& res);

 private:
  // The user whose token the request carries, or nothing when the token is refused and the
  // answer (ErrUserCaptcha) has already been written.
  std::optional<model::UserInfo> SignedInUser(const httpd::HttpRequest& req,
                                              httpd::HttpResponse& res,
                                              const std::string& request_id);
  // The platform's company list for the user ("/getUploadSettings"), or nothing when the
  // answer has already been written (10006, or the platform's own envelope).
  std::optional<std::vector<model::CompanyUserInfo>> GetUploadSettings(
      const model::UserInfo& user, const std::string& request_id, httpd::HttpResponse& res);
  // Registers one allowed folder with the watcher and stores it with the account whose
  // identity its file work takes; false on either failure.
  bool SaveFolder(const CompanyFolder& folder, const platform::LocalUser& folder_user);
  // A page of archives ("/queryZipFiles") or of one archive's files ("/queryUploadFiles").
  void QueryPage(const httpd::HttpRequest& req, httpd::HttpResponse& res, bool files_of_archive);

  ApiDeps deps_;
  // One lock per company key: a save of one company's folders waits for another one.
  KeyedMutex company_locks_;
};

// The Content-Type of every envelope answer, set before anything else is written.
inline constexpr char kJsonType[] = "application/json; charset=utf-8";

// An envelope answer with the request's identifier (the Content-Type set beforehand).
void Answer(httpd::HttpResponse& res, const envelope::Response& envelope,
            const std::string& request_id);

// Answers the platform's envelope (present) when its code is not 200 and returns false: code
// 10008 is passed on once the platform client has ended every session (an unreadable notice
// answers 10006 instead), any other code as it is, with this request's identifier. True for
// code 200, and nothing is written.
bool CheckRpaServerResult(httpd::HttpResponse& res, const std::string& request_id,
                          const remote::PlatformAnswer& platform);

// The user of a platform answer (code 200), with a new session token made and stored for it on
// `device`. Nothing when the answer holds no user or the token could not be stored (a token
// the next request would refuse is never handed out); the internal error is then answered with
// `request_id`.
std::optional<model::UserInfo> StartSession(httpd::HttpResponse& res, const std::string& request_id,
                                            Result<model::UserInfo> platform_user,
                                            const std::string& device, Sessions& sessions);

// A form value as a base-10 signed 64-bit integer; nothing for an empty or malformed text.
std::optional<int64_t> ParseInt64(const std::string& text);

// The page rules: size below 1 becomes 10, above 500 becomes 500; page below 1 becomes 1.
struct PageWindow {
  int64_t offset = 0;
  int64_t limit = 0;
};
PageWindow MakePageWindow(int64_t page, int64_t page_size);

}  // namespace tally::api
