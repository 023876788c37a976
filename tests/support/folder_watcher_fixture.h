// What every test of the watcher sets up: a folder of the test's own under /tmp with a real
// registry store (its "paused" key made), the preferences on it and the log file, a folder
// `in_` to watch, a recorder of the callbacks and the pool they run on. Each test starts the
// watcher with the notifier and settle time it is about.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "platform/registry_store.h"
#include "service/watch/folder_watcher.h"
#include "tests/support/log_text.h"
#include "tests/support/watch_callback_recorder.h"

namespace tally::watch::testing {

class FolderWatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder_watcher_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    store_ = platform::NewRegistryStore(base_ + "/registry");
    ASSERT_TRUE(store_->CreateKey(prefs::kTallydAppPathKey));
    prefs_ = std::make_unique<prefs::Preferences>(*store_);
    ASSERT_TRUE(Log::Get().OpenFile(base_ + "/rpa.log"));
    in_ = base_ + "/in";
    std::filesystem::create_directory(in_);
  }

  void TearDown() override {
    watcher_.reset();
    pool_.Stop();
    std::filesystem::remove_all(base_);
  }

  // A started watcher with `options`, in place of the one before.
  void StartWatcher(FolderWatcher::Options options) {
    watcher_.reset();
    watcher_ = std::make_unique<FolderWatcher>(*prefs_, pool_, std::move(options));
    ASSERT_TRUE(watcher_->Start().has_value());
  }

  Status Add(const std::string& folder, int64_t user = 7, int64_t company = 70,
             const std::string& name = "Acme") {
    return watcher_->AddWatchFolder(folder, user, company, name, "sig-secret-123", rec_.Callback());
  }

  // Waits until no file is settling: every settle window opened by the events read so far has
  // closed and its callback has returned. After a callback for a file written last, everything
  // written before it has been handed on, or never will be. False after 15 s.
  [[nodiscard]] bool WaitSettled() {
    for (int i = 0; i < 1500 && watcher_->PendingCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return watcher_->PendingCount() == 0;
  }

  std::string LogText() {
    std::ifstream in(base_ + "/rpa.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }
  // Whether the log written since `from` (a length of LogText) names `folder` itself, not
  // only a file in it.
  bool LogNamesFolderSince(size_t from, const std::string& folder) {
    const std::string text = LogText();
    for (size_t at = text.find(folder, from); at != std::string::npos;
         at = text.find(folder, at + 1)) {
      const size_t end = at + folder.size();
      if (end == text.size() || text[end] != '/') return true;
    }
    return false;
  }

  static void Write(const std::string& path, const std::string& data,
                    std::ios::openmode mode = std::ios::app) {
    std::ofstream(path, mode | std::ios::binary) << data;
  }

  std::string base_;
  std::string in_;
  std::unique_ptr<platform::RegistryStore> store_;
  std::unique_ptr<prefs::Preferences> prefs_;
  Recorder rec_;
  ThreadPool pool_{ThreadPool::Fixed("watch", 2, ThreadPool::kUnbounded)};
  std::unique_ptr<FolderWatcher> watcher_;
};

}  // namespace tally::watch::testing
