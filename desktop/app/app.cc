/*
 * Backs the desktop front end. App holds references to the HTTPS client, settings, secret store,
 * folder picker and notifier it is built with, so each of these must outlive it. startup takes the
 * single-instance lock and reads the command line, and shutdown releases the lock. The other
 * methods call the local service with the session token in a header, use the secret store, open
 * the folder picker, or raise a failure notice at most once per archive. Service calls return the
 * ResponsePack unchanged, while picker and secret-store errors come back as plain strings.
 */
#include "desktop/app/app.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "common/json/writer.h"
#include "desktop/app/command_line.h"
#include "desktop/app/wire_names.h"

namespace tally::desktop {
namespace {

http::HeaderMap TokenHeader(const std::string& token) {
  return {{wire::kToken, {token}}};  // present also when empty: the service reads it
}

}  // namespace

App::App(http::HttpsClient& service, const DesktopSettings& settings,
         platform::SecretStore& secrets, FolderPicker& picker, DesktopNotifier& notifier)
    : service_(service),
      settings_(settings),
      secrets_(secrets),
      picker_(picker),
      notifier_(notifier) {}

// Returns nullopt to keep running, or an exit status when the parsed command line asks for
// something other than a run; in that case its message goes to err.
std::optional<int> App::startup(const std::string& program, const std::vector<std::string>& args,
                                std::ostream& out, std::ostream& err) {
  Result<std::unique_ptr<platform::InstanceLock>> lock =
      platform::AcquireInstanceLock(kInstanceName);
  // A failed call and a null lock both leave no lock held; startup still goes on to read the
  // command line.
  if (lock && *lock) {
    instance_lock_ = std::move(*lock);
  } else {
    // Held by another instance, or the lock could not be made: either way another runs.
    out << "Velmoro机器人已经运行了" << std::endl;
  }
  ParsedCommandLine parsed = ParseCommandLine(program, args);
  if (parsed.outcome != ParsedCommandLine::Outcome::kRun) {
    err << parsed.message << std::flush;
    return parsed.exit_status;
  }
  // A token given by hand with -t wins over the one handed over by the launcher.
  ticket_ = parsed.options.ticket.empty() ? handed_over_token_ : parsed.options.ticket;
  automation_ = parsed.options.automation;
  return std::nullopt;
}

void App::shutdown(std::ostream& out) {
  // There is nothing to release when startup did not get the lock or shutdown already ran, so a
  // second call prints nothing.
  if (instance_lock_ == nullptr) return;
  out << "释放系统标识符" << std::endl;
  instance_lock_.reset();
}

// True whenever this App holds no lock: before startup, when the lock was not obtained, or after
// shutdown.
bool App::AppLaunched() const { return instance_lock_ == nullptr; }

std::string App::GetAppToken() const { return ticket_; }

std::string MissingStartFolderAnswer(const std::string& folder) {
  return fmt::format("err default directory '{}' does not exist!", folder);
}

// Returns the picked folder, or a text starting with err, either for a start folder that is not a
// directory or for a picker failure wrapped as err <message>!
std::string App::SelectDirectory(const std::string& folder) {
  std::filesystem::path start;
  if (folder.empty()) {
    // The user's home folder stands in for the drive root the Windows build opens.
    const char* home = std::getenv("HOME");
    start = home != nullptr && home[0] != '\0' ? home : "/";
  } else {
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing; such an error then reads as
    // a missing folder.
    if (!std::filesystem::is_directory(folder, ec)) return MissingStartFolderAnswer(folder);
    start = folder;
  }
  Result<std::string> picked = picker_.Pick(start, "选择文件夹");
  if (!picked) return "err " + picked.error().message + "!";
  return *picked;
}

std::string FailuresNotificationBody(const std::string& archive_name, int64_t failed) {
  return fmt::format("{}：{}个文件上传失败", archive_name, failed);
}

bool App::NotifyFailures(int64_t zip_id, const std::string& archive_name, int64_t failed) {
  // A zero or negative count raises nothing and is not recorded, so a later real failure for that
  // archive still notifies.
  if (failed < 1) return false;
  {
    MutexLock lock(&notified_mu_);
    // Only the first call per zip_id notifies; a later call for the same archive returns false
    // even with a different count. The notifier runs outside the lock.
    if (!notified_.insert(zip_id).second) return false;
  }
  // The notice id comes from the archive, for example upload-failures-42.
  notifier_.Notify("upload-failures-" + std::to_string(zip_id), kFailuresNotificationTitle,
                   FailuresNotificationBody(archive_name, failed));
  return true;
}

ResponsePack App::Get(const std::string& path, const std::string& token) {
  return service_.Get(settings_.service_host, settings_.service_port, path, TokenHeader(token));
}

ResponsePack App::RpaLogin(const std::string& token, const std::string& name,
                           const std::string& password) {
  return service_.PostForm(settings_.service_host, settings_.service_port, "/rpaLogin",
                           TokenHeader(token),
                           {{wire::kName, {name}}, {wire::kPassword, {password}}});
}

ResponsePack App::QueryUserSettings(const std::string& token) {
  return Get("/queryUserSettings", token);
}
ResponsePack App::GetFolders(const std::string& token) { return Get("/getFolders", token); }
ResponsePack App::IsWatching(const std::string& token) { return Get("/isWatching", token); }
ResponsePack App::StartWatching(const std::string& token) { return Get("/startWatching", token); }
ResponsePack App::StopWatching(const std::string& token) { return Get("/stopWatching", token); }
ResponsePack App::CheckAppVersion(const std::string& token) {
  return Get("/checkAppVersion", token);
}
ResponsePack App::QueryZipFilesNumber(const std::string& token) {
  return Get("/queryZipFilesNumber", token);
}

ResponsePack App::SetFolders(const std::string& token, const std::vector<RpaFolder>& folders) {
  json::Writer body;
  // The folders go in the request body as one JSON list.
  body.List(folders);
  return service_.PostJson(settings_.service_host, settings_.service_port, "/setFolders",
                           TokenHeader(token), body.text());
}

ResponsePack App::QueryZipFiles(const std::string& token, int64_t page, int64_t page_size) {
  // The page and page size go into the query string as decimal text.
  const http::FormValues query = {{wire::kPage, {std::to_string(page)}},
                                  {wire::kPageSize, {std::to_string(page_size)}}};
  return service_.GetWithQuery(settings_.service_host, settings_.service_port, "/queryZipFiles",
                               TokenHeader(token), &query);
}

ResponsePack App::QueryUploadFiles(const std::string& token, int64_t zip_id, int64_t page,
                                   int64_t page_size) {
  const http::FormValues query = {{wire::kPage, {std::to_string(page)}},
                                  {wire::kPageSize, {std::to_string(page_size)}},
                                  {wire::kArchiveId, {std::to_string(zip_id)}}};
  return service_.GetWithQuery(settings_.service_host, settings_.service_port, "/queryUploadFiles",
                               TokenHeader(token), &query);
}

ResponsePack App::RetryFailedFiles(const std::string& token, int64_t zip_id) {
  return service_.PostForm(settings_.service_host, settings_.service_port, "/retryFailedFiles",
                           TokenHeader(token), {{wire::kArchiveId, {std::to_string(zip_id)}}});
}

// Empty text means the password was stored; otherwise the result is the store's error message.
std::string App::StorePassword(const std::string& account, const std::string& password) {
  Status stored = secrets_.Store(account, password);
  return stored ? std::string() : stored.error().message;
}

std::string App::ReadPassword(const std::string& account) {
  Result<std::string> secret = secrets_.Read(account);
  // A failed read and an empty stored password both give an empty string.
  return secret ? *secret : std::string();
}

std::string App::ForgetPassword(const std::string& account) {
  Status forgotten = secrets_.Forget(account);
  return forgotten ? std::string() : forgotten.error().message;
}

http::ClientConfig LocalServiceClientConfig(const DesktopSettings& settings) {
  http::ClientConfig config;
  const std::filesystem::path dir = settings.CertDir();
  // The trust anchor, the client certificate and its key are fixed file names under the settings'
  // certificate folder.
  config.ca_file = dir / "ca.crt";
  config.cert_file = dir / "client.pem";
  config.key_file = dir / "client.key";
  config.host = settings.service_host;
  config.port = settings.service_port;
  config.connect_timeout = std::chrono::seconds(60);
  config.tls_handshake_timeout = std::chrono::seconds(10);
  config.expect_continue_timeout = std::chrono::seconds(5);
  config.request_timeout = std::chrono::seconds(60);
  // No fatal latch: unreadable material is a diagnostic line, and repaired material works
  // without a restart (a failed build is retried by the next call).
  config.diagnostics = http::ClientConfig::Diagnostics::kStandardOutput;
  return config;
}

}  // namespace tally::desktop
