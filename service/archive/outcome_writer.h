// Commits the results of settled files in groups, on a thread of its own: an upload worker hands
// its file's outcome over and goes on with the next upload instead of waiting for the disk.
//
// A group is committed once `group_size` outcomes are in, once the first of them has waited
// `linger`, or at once when one of them completes an archive (its summary is not held back).
// Each group is one transaction of the store: the outcomes, the summaries of the archives they
// complete and the paths of archives moved to their backup folder meanwhile, in the order they
// were handed in.
//
// What a crash costs: outcomes handed in but not yet committed (at most `linger` old) are lost,
// and the start-up recovery sends those files again, in their batch, as it does for a file
// whose answer never came.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "service/model/file_records.h"
#include "service/store/store.h"

namespace tally::archive {

class OutcomeWriter {
 public:
  struct Options {
    std::chrono::milliseconds linger{50};
    size_t group_size = 8;
  };

  // `store` must outlive the writer.
  OutcomeWriter(store::Store& store, Options options);
  explicit OutcomeWriter(store::Store& store) : OutcomeWriter(store, Options()) {}
  // Stops first.
  ~OutcomeWriter();

  OutcomeWriter(const OutcomeWriter&) = delete;
  OutcomeWriter& operator=(const OutcomeWriter&) = delete;

  // Hands over files' outcomes and, when they complete their archive, its summary. After Stop
  // they are written at once, on the caller's thread.
  void Save(std::vector<store::FileOutcome> outcomes, std::optional<model::FilesInfo> summary)
      EXCLUDES(mu_);
  // Hands over an archive's new path.
  void SavePath(int64_t archive_id, std::string path) EXCLUDES(mu_);

  // Returns once everything handed over before the call is committed (or its commit failed).
  void Flush() EXCLUDES(mu_);
  // Commits what was handed over and ends the thread. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  void Run() EXCLUDES(mu_);
  // The group is due: full, old enough, completing an archive, or the writer stops.
  bool Due() const REQUIRES(mu_);

  store::Store& store_;
  const Options options_;

  mutable Mutex mu_;
  std::condition_variable changed_;    // something was handed over, or the writer stops
  std::condition_variable committed_;  // a group was committed
  store::OutcomeGroup pending_ GUARDED_BY(mu_);
  Clock::time_point first_at_ GUARDED_BY(mu_);  // when the oldest pending result came
  uint64_t handed_ GUARDED_BY(mu_) = 0;     // results handed over, ever
  uint64_t committed_up_to_ GUARDED_BY(mu_) = 0;  // results committed (or failed), in order
  uint64_t flush_to_ GUARDED_BY(mu_) = 0;         // a Flush waits for the results up to here
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tally::archive
