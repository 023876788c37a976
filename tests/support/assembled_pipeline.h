// The service's pipeline for one base directory, made as the service makes it (the same
// archive::Pipeline on a registry, preferences and the encrypted store on a real SQLCipher
// file), with the platform client and the watcher's options the test chooses: a fake platform and a fake notifier for the unit test, the platform
// simulator and inotify for the integration test. Beside it, what tests of the pipeline read
// back: the archive rows, the files they hold, the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "service/archive/pipeline.h"
#include "service/model/release_notice.h"
#include "service/remote/platform_api.h"
#include "service/remote/platform_client.h"
#include "tests/support/log_text.h"

namespace tally::archive::testing {

namespace fs = std::filesystem;

inline constexpr char kDevice[] = "0123456789ABCDEF0123456789ABCDEF";
inline constexpr char kSig501[] = "sig-501-Zk3uQ7fW";
inline constexpr char kSig502[] = "sig-502-Hx8pL2vN";
inline constexpr char kSig601[] = "sig-601-Rt5mC9yB";

std::string ReadText(const fs::path& p);
// Writes `text` to `p`, making its folders first.
void WriteText(const fs::path& p, const std::string& text);
// A small file that looks like a PDF and differs by name.
std::string PdfBytes(const std::string& name);

class AssembledPipeline {
 public:
  struct Options {
    fs::path base;
    // The settle time and the notifier; by default the platform's notifier and the real
    // settle time, as the service runs.
    watch::FolderWatcher::Options watch;
    size_t workers = 2;
    size_t capacity = archive::Pipeline::kUploadQueueCapacity;
    std::optional<std::string> backup_folder;  // the registry value
    // The service's number of attempts with waits of milliseconds, so that a test sees the
    // retries without waiting for them.
    archive::RetryPolicy retry{4, std::chrono::milliseconds(1), std::chrono::milliseconds(10)};
  };

  // `platform` answers the uploads and must outlive the pipeline. Set-up failures fail the
  // test.
  AssembledPipeline(remote::PlatformClient& platform, Options o);
  // Stops the pipeline (see archive::Pipeline::Stop).
  ~AssembledPipeline();

  AssembledPipeline(const AssembledPipeline&) = delete;
  AssembledPipeline& operator=(const AssembledPipeline&) = delete;

  store::Store& store() { return store_; }
  archive::NewFileProcessor& processor() { return pipeline_.processor(); }
  ThreadPool& pool() { return pipeline_.uploads(); }
  const archive::UploadContext& uploads() const { return pipeline_.upload_context(); }
  size_t retries_waiting() const { return pipeline_.RetriesWaiting(); }
  // The release notices the uploads' answers carried, in order.
  std::vector<model::AppReleaseNotify> notices();

  // Saves a company's watched folder in the store, as the sign-in does; StartWatcher reads it.
  void StoreFolder(int64_t user, int64_t company, const fs::path& folder, const std::string& sig);

  // The same call the folder settings make: AddWatchFolder with the new-file callback (the
  // watcher started first, as the service starts it).
  void Register(int64_t user, int64_t company, const fs::path& folder, const std::string& sig);

 private:
  std::unique_ptr<platform::RegistryStore> registry_;
  prefs::Preferences prefs_;
  store::Store store_;
  identity::BatchIdGenerator batch_ids_;
  std::mutex mu_;
  std::vector<model::AppReleaseNotify> notices_;  // guarded by mu_
  remote::PlatformApi platform_;  // its force-update hook records the notices
  archive::Pipeline pipeline_;
};

// One dropped file: where it went, what it was made of.
struct Drop {
  fs::path folder;
  std::string name;
  std::string bytes;
  std::map<std::string, std::string> inner;  // entry name -> content
};

// The archive row of a file dropped as `name` once it has been moved away and has reached one
// of `statuses`; nullopt after 60 s.
std::optional<model::FilesInfo> WaitForArchive(AssembledPipeline& p, int64_t user,
                                               const std::string& name,
                                               const std::set<int64_t>& statuses);

// The extracted files of an archive row by their base names.
std::map<std::string, model::FilesInfo> Children(AssembledPipeline& p, int64_t user,
                                                 int64_t zip_id);

// `path` is "<dir>/YYYY-MM-DD HH：MM：SS <name>".
void ExpectBackupName(const std::string& path, const fs::path& dir, const std::string& name);

// The dropped file is gone from its folder and lies at `moved` with the same bytes.
void ExpectMoved(const Drop& d, const std::string& moved);

}  // namespace tally::archive::testing
