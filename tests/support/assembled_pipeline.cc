/*
 * Builds the service's archive pipeline over one base directory for tests, plus helpers that read
 * back what it did. Members are built in declaration order: the registry under base/registry,
 * preferences on it, the store, the batch-id generator, mu_ and notices_, then the platform API
 * whose force-update hook records notices under mu_, and last the pipeline that uses all of them.
 * The constructor body then creates the registry keys, writes the optional backup folder and opens
 * the local database file. Tests call StoreFolder or Register, drop files, poll with
 * WaitForArchive and inspect the rows; the destructor stops the pipeline.
 */
#include "tests/support/assembled_pipeline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tally::archive::testing {

using namespace std::chrono_literals;

std::string ReadText(const fs::path& p) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string PdfBytes(const std::string& name) {
  // The padding grows by 37 bytes per name character, so files with names of different lengths
  // also differ in size; a 5-character name gives 2185 bytes of padding.
  return "%PDF-1.4\n% " + name + "\n" + std::string(2000 + name.size() * 37, 'p') + "\n%%EOF\n";
}

AssembledPipeline::AssembledPipeline(remote::PlatformClient& platform, Options o)
    : registry_(platform::NewRegistryStore((o.base / "registry").string())),
      prefs_(*registry_),
      store_(store::KeyFormats{"tl@%s|%s!kq", "%s*zq*%s~"}, [] { return std::string(kDevice); }),
      platform_(platform,
                [this](const model::AppReleaseNotify& n) {
                  // The hook can run on an upload thread, so it takes the same lock as notices().
                  std::lock_guard lock(mu_);
                  notices_.push_back(n);
                }),
      pipeline_({prefs_, store_, platform_, batch_ids_, [] { return std::string(kDevice); }},
                {o.base.string(), std::move(o.watch), extract::ExtractLimitsFrom(Settings{}),
                 o.workers, o.capacity, 2, 64, o.retry}) {
  // The registry's folder is made before the first key is created in it.
  fs::create_directories(o.base / "registry");
  EXPECT_TRUE(registry_->CreateKey(prefs::kPelloranKey).has_value());
  EXPECT_TRUE(registry_->CreateKey(prefs::kTallydAppPathKey).has_value());
  if (o.backup_folder) {
    auto key = registry_->OpenKey(prefs::kPelloranKey);
    EXPECT_TRUE(key && (*key)->Write("backupFolder",
                                     {platform::RegistryType::kString, 0, *o.backup_folder}));
  }
  // On failure, the store's message is printed with the failed expectation.
  Status opened = store_.CreateLocalUserDB((o.base / "rspa.dat").string());
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
}

// Stop runs in the destructor body, before any member is destroyed, so workers stop while the
// store and platform still exist.
AssembledPipeline::~AssembledPipeline() { pipeline_.Stop(); }

std::vector<model::AppReleaseNotify> AssembledPipeline::notices() {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers read it without holding the lock.
  return notices_;
}

void AssembledPipeline::StoreFolder(int64_t user, int64_t company, const fs::path& folder,
                                    const std::string& sig) {
  model::CompanyInfo row;
  row.Name = "u" + std::to_string(user);
  row.UserId = user;
  row.CompanyId = company;
  row.CompanyName = "公司" + std::to_string(company);
  row.WatcherFolder = folder.string();
  row.Signature = sig;
  EXPECT_TRUE(store_.SaveCompanyInfo(row).has_value());
}

void AssembledPipeline::Register(int64_t user, int64_t company, const fs::path& folder,
                                 const std::string& sig) {
  // The watcher is started before the folder is set, the order the service uses.
  EXPECT_TRUE(processor().StartWatcher().has_value());
  model::CompanyInfo row;
  row.UserId = user;
  row.CompanyId = company;
  row.CompanyName = "公司" + std::to_string(company);
  row.WatcherFolder = folder.string();
  row.Signature = sig;
  row.OwnerUid = 0;  // registered by root, as the tests' folders are root's
  row.OwnerGid = 0;
  processor().SetAllCompanyWatcher({row});
}

std::optional<model::FilesInfo> WaitForArchive(AssembledPipeline& p, int64_t user,
                                               const std::string& name,
                                               const std::set<int64_t>& statuses) {
  // Polls every 10 ms until 60 s have passed, reading only the user's first 100 watched rows on
  // each pass.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto rows = p.store().FindUserWatchedFiles(user, 0, 100);
    if (rows) {
      for (const model::FilesInfo& row : rows->items) {
        const std::string& f = row.FileName;
        // A moved file's name ends with a space and `name` and is longer, matching the "<stamp>
        // <name>" backup form; "x a.zip" matches "a.zip".
        bool moved = f.size() > name.size() + 1 &&
                     f.compare(f.size() - name.size() - 1, std::string::npos, " " + name) == 0;
        if (moved && statuses.count(row.Status)) return row;
      }
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::map<std::string, model::FilesInfo> Children(AssembledPipeline& p, int64_t user,
                                                 int64_t zip_id) {
  std::map<std::string, model::FilesInfo> out;
  auto rows = p.store().FindUploadedFiles(user, zip_id, 0, 100);
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (const model::FilesInfo& row : rows->items) {
      // Keyed by base name, so two children with the same base name keep only the later row.
      out[fs::path(row.FileName).filename().string()] = row;
    }
  }
  return out;
}

void ExpectBackupName(const std::string& path, const fs::path& dir, const std::string& name) {
  EXPECT_EQ(fs::path(path).parent_path(), dir) << path;
  // Uses full-width colons; regex_match needs the whole prefix to match, including its trailing
  // space.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d：\d\d：\d\d )");
  std::string base = fs::path(path).filename().string();
  // Cuts `name`'s length off the end without checking that the base name ends with `name`.
  EXPECT_TRUE(std::regex_match(base.substr(0, base.size() - name.size()), stamp)) << base;
}

void ExpectMoved(const Drop& d, const std::string& moved) {
  EXPECT_FALSE(fs::exists(d.folder / d.name));
  EXPECT_EQ(ReadText(moved), d.bytes);
}

}  // namespace tally::archive::testing
