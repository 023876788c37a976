// Records every call of a watch callback, for tests of the watcher to wait on and read back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/watch/watch_folder.h"

namespace tally::watch::testing {

struct Call {
  int64_t user_id;
  int64_t company_id;
  std::string company_name;
  std::string sig;
  std::string path;
  EventKinds first;
  EventKinds last;
};

class Recorder {
 public:
  WatchCallback Callback() {
    return [this](int64_t user, int64_t company, const std::string& name, const std::string& sig,
                  const std::string& path, EventKinds first, EventKinds last) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({user, company, name, sig, path, first, last});
      cv_.notify_all();
      return true;
    };
  }
  // Waits until at least `n` calls arrived (or a generous deadline passed).
  std::vector<Call> WaitCalls(size_t n,
                              std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsFor(const std::string& path) {
    std::vector<Call> out;
    for (const Call& c : Calls()) {
      if (c.path == path) out.push_back(c);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace tally::watch::testing
