// App: the one object bound to the page. Four operations are answered here (AppLaunched,
// GetAppToken, SelectDirectory, NotifyFailures), twelve are forwarded to tallyd's local API and
// answer its ResponsePack untouched, and four more serve the page's settings and the remembered
// password.
//
// Lifetime and threads: created once by main() and kept for the life of the process. The start
// hook runs on the window's loop before the page's first call is served; afterwards the
// operations run concurrently on worker threads and only read what the start hook wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/http_client/https_client.h"
#include "common/mutex.h"
#include "desktop/app/desktop_notifier.h"
#include "desktop/app/desktop_settings.h"
#include "desktop/app/folder_picker.h"
#include "desktop/app/rpa_folder.h"
#include "platform/secret_store.h"
#include "platform/single_instance.h"

namespace tally::desktop {

using http::ResponsePack;

// The name of the single-instance lock: one running program per logged-on user.
inline constexpr char kInstanceName[] = "Quorvane RPA daemon";

class App {
 public:
  App(http::HttpsClient& service, const DesktopSettings& settings, platform::SecretStore& secrets,
      FolderPicker& picker, DesktopNotifier& notifier);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The session token the launcher handed over outside the command line (TakeHandedOverToken);
  // the start hook takes it unless the command line names one with -t.
  void set_handed_over_token(std::string token) { handed_over_token_ = std::move(token); }

  // Start hook: the single-instance test, then the command line (the arguments after the
  // program's name). Returns the exit status when the process must end now (-h: 0, a bad
  // option: 2), after writing the parser's text to `err`.
  std::optional<int> startup(const std::string& program, const std::vector<std::string>& args,
                             std::ostream& out, std::ostream& err);
  // Stop hook: releases the single-instance lock.
  void shutdown(std::ostream& out);

  // Answered in the process.
  bool AppLaunched() const;
  std::string GetAppToken() const;
  std::string SelectDirectory(const std::string& folder);
  // The page saw the archive `zip_id` (shown as `archive_name`) end with `failed` failed
  // uploads: a desktop notification says so, once per archive for the life of the program.
  // True when one was sent; false for a repeated archive or a count below 1.
  bool NotifyFailures(int64_t zip_id, const std::string& archive_name, int64_t failed)
      EXCLUDES(notified_mu_);

  // Forwarded to the local API; the token becomes the "token" header.
  ResponsePack RpaLogin(const std::string& token, const std::string& name,
                        const std::string& password);
  ResponsePack QueryUserSettings(const std::string& token);
  ResponsePack GetFolders(const std::string& token);
  ResponsePack SetFolders(const std::string& token, const std::vector<RpaFolder>& folders);
  ResponsePack IsWatching(const std::string& token);
  ResponsePack StartWatching(const std::string& token);
  ResponsePack StopWatching(const std::string& token);
  ResponsePack CheckAppVersion(const std::string& token);
  ResponsePack QueryZipFilesNumber(const std::string& token);
  ResponsePack QueryZipFiles(const std::string& token, int64_t page, int64_t page_size);
  ResponsePack QueryUploadFiles(const std::string& token, int64_t zip_id, int64_t page,
                                int64_t page_size);
  ResponsePack RetryFailedFiles(const std::string& token, int64_t zip_id);

  // The page's addresses and hotline.
  const DesktopSettings& GetAppSettings() const { return settings_; }

  // The remembered password, kept by the user's secret store. Each answers empty text on
  // success (ReadPassword: the password, empty when none) or the reason it failed.
  std::string StorePassword(const std::string& account, const std::string& password);
  std::string ReadPassword(const std::string& account);
  std::string ForgetPassword(const std::string& account);

  bool automation_requested() const { return automation_; }

 private:
  ResponsePack Get(const std::string& path, const std::string& token);

  http::HttpsClient& service_;
  const DesktopSettings& settings_;
  platform::SecretStore& secrets_;
  FolderPicker& picker_;
  DesktopNotifier& notifier_;

  // Written by the start hook only.
  std::unique_ptr<platform::InstanceLock> instance_lock_;
  std::string ticket_;
  bool automation_ = false;
  std::string handed_over_token_;

  Mutex notified_mu_;
  std::set<int64_t> notified_ GUARDED_BY(notified_mu_);  // archives already notified
};

// The text of the notification about an archive that ended with `failed` failed uploads.
std::string FailuresNotificationBody(const std::string& archive_name, int64_t failed);
inline constexpr char kFailuresNotificationTitle[] = "文件上传失败";

// The text SelectDirectory answers for a start folder that does not exist.
std::string MissingStartFolderAnswer(const std::string& folder);

// The local service client's configuration: the program's "cert" material, the limits of a
// desktop client, diagnostics on standard output, and no exit on unreadable material.
http::ClientConfig LocalServiceClientConfig(const DesktopSettings& settings);

}  // namespace tally::desktop
