/*
 * Implements the fake client: a table of responders and a log of calls, both under one mutex. Call
 * reads an uploaded file, records the call, picks the responder and runs it after the lock is
 * released.
 */
#include "tests/support/fake_platform_client.h"

#include <fstream>
#include <sstream>

namespace tally::testing {

void FakePlatformClient::Answer(const std::string& path, http::ResponsePack pack) {
  Answer(path, [pack](const remote::PlatformRequest&) { return pack; });
}

void FakePlatformClient::Answer(const std::string& path, Responder responder) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(responder);
}

http::ResponsePack FakePlatformClient::Call(const remote::PlatformRequest& request) {
  Recorded recorded{request, {}};
  // Read at call time, so later changes to the file do not alter the record.
  if (request.kind == remote::PlatformRequest::Kind::kUploadFile) {
    std::ifstream in(request.file_path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    recorded.file_bytes = bytes.str();
  }
  Responder responder;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(recorded));
    auto it = answers_.find(request.path);
    // Copied, so the responder can run unlocked while Answer may replace the table entry
    // meanwhile.
    if (it != answers_.end()) responder = it->second;
  }
  // Outside the lock: a responder may block until the test lets it go.
  return responder ? responder(request) : http::ResponsePack{};
}

std::vector<FakePlatformClient::Recorded> FakePlatformClient::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakePlatformClient::Recorded> FakePlatformClient::CallsTo(
    const std::string& path) const {
  std::vector<Recorded> out;
  // Filters a snapshot copy taken under the lock.
  for (Recorded& r : Calls()) {
    if (r.request.path == path) out.push_back(std::move(r));
  }
  return out;
}

void Gate::Wait() {
  std::unique_lock lock(mu_);
  opened_.wait(lock, [this] { return open_; });
}

void Gate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // Notified after unlocking, so woken waiters do not block again on mu_.
  opened_.notify_all();
}

}  // namespace tally::testing
