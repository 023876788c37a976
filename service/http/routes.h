// The route tables of the two servers as data. The endpoint code supplies only the handlers:
// main.cc fills these slots and hands them to LaunchLocalSSL_Server / runAppLauncherService.
// A slot left empty answers 501 "Not Implemented".
#pragma once

#include <vector>

#include "service/http/message.h"
#include "service/http/router.h"

namespace tally::httpd {

// The local API (mutual TLS). Methods per route: see LocalApiRoutes.
struct LocalApiHandlers {
  Handler queryZipFilesNumberHandler;  // "/queryZipFilesNumber"  POST, GET
  Handler queryZipFilesHandler;        // "/queryZipFiles"        POST, GET
  Handler queryUploadFilesHandler;     // "/queryUploadFiles"     POST, GET
  Handler getCompanyListHandler;       // "/queryUserSettings"    any
  Handler appUserLoginHandler;         // "/rpaLogin"             POST
  Handler setFoldersHandler;           // "/setFolders"           POST
  Handler getFoldersHandler;           // "/getFolders"           any
  Handler isWatchingHandler;           // "/isWatching"           any
  Handler stopWatchingHandler;         // "/stopWatching"         any
  Handler startWatchingHandler;        // "/startWatching"        any
  Handler checkAppVersionHandler;      // "/checkAppVersion"      any
  Handler retryFailedFilesHandler;     // "/retryFailedFiles"     POST
};

// The launcher endpoint. Each handler is wrapped by Cors, which lets only the pages of
// `allowed_origins` (canonical form, common/web_origin.h) reach it.
struct LauncherHandlers {
  std::vector<std::string> allowed_origins;
  Handler isAppInstalledHandler;  // "/isAppInstalled"          any
  Handler launchRpaExeHandler;    // "/launchRpaApp/{ticket}"   GET
};

std::vector<Route> LocalApiRoutes(const LocalApiHandlers& h);
std::vector<Route> LauncherRoutes(const LauncherHandlers& h);

}  // namespace tally::httpd
