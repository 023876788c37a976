/*
 * Turns the two servers' handler slots into route tables by pairing each slot with its path and
 * method list. An empty slot is replaced by a handler that answers 501, and each launcher handler
 * is also wrapped by Cors with the given allowed origins.
 */
#include "service/http/routes.h"

#include "service/http/middleware.h"

namespace tally::httpd {
namespace {

Handler OrPlaceholder(const Handler& h) {
  // Handler is a std::function, so an unfilled slot tests false and gets the placeholder.
  if (h) return h;
  return [](const HttpRequest&, HttpResponse& res) { WriteTextError(res, 501, "Not Implemented"); };
}

}  // namespace

std::vector<Route> LocalApiRoutes(const LocalApiHandlers& h) {
  const std::vector<std::string> post_get = {"POST", "GET"};
  const std::vector<std::string> post = {"POST"};
  // An empty method list makes the router admit every method on that route.
  const std::vector<std::string> any;
  return {
      {"/queryZipFilesNumber", post_get, OrPlaceholder(h.queryZipFilesNumberHandler)},
      {"/queryZipFiles", post_get, OrPlaceholder(h.queryZipFilesHandler)},
      {"/queryUploadFiles", post_get, OrPlaceholder(h.queryUploadFilesHandler)},
      {"/queryUserSettings", any, OrPlaceholder(h.getCompanyListHandler)},
      {"/rpaLogin", post, OrPlaceholder(h.appUserLoginHandler)},
      {"/setFolders", post, OrPlaceholder(h.setFoldersHandler)},
      {"/getFolders", any, OrPlaceholder(h.getFoldersHandler)},
      {"/isWatching", any, OrPlaceholder(h.isWatchingHandler)},
      {"/stopWatching", any, OrPlaceholder(h.stopWatchingHandler)},
      {"/startWatching", any, OrPlaceholder(h.startWatchingHandler)},
      {"/checkAppVersion", any, OrPlaceholder(h.checkAppVersionHandler)},
      {"/retryFailedFiles", post, OrPlaceholder(h.retryFailedFilesHandler)},
  };
}

// Cors wraps the result of OrPlaceholder, so a request to an empty launcher slot still passes
// through Cors before it gets the 501.
std::vector<Route> LauncherRoutes(const LauncherHandlers& h) {
  return {
      {"/isAppInstalled", {}, Cors(h.allowed_origins, OrPlaceholder(h.isAppInstalledHandler))},
      {"/launchRpaApp/{ticket}", {"GET"},
       Cors(h.allowed_origins, OrPlaceholder(h.launchRpaExeHandler))},
  };
}

}  // namespace tally::httpd
