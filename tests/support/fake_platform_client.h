// A platform client for tests: every call is recorded (with the bytes of an uploaded file as
// they were when it was sent) and answered from a table of paths, so the service's code runs
// against the platform's answers without the platform or its simulator.
//
// Thread-safe: calls arrive from several workers at once while the test sets answers and reads
// the record.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/remote/platform_client.h"

namespace tally::testing {

class FakePlatformClient : public remote::PlatformClient {
 public:
  using Responder = std::function<http::ResponsePack(const remote::PlatformRequest& request)>;

  struct Recorded {
    remote::PlatformRequest request;
    std::string file_bytes;  // kUploadFile: the file's content when the call was made
  };

  // Answers every call to `path` with `pack`, or with what `responder` makes of the request
  // (it may block, to hold a worker busy). A path without an answer gets Code 500 and empty
  // Data, as a call that got no answer.
  void Answer(const std::string& path, http::ResponsePack pack);
  void Answer(const std::string& path, Responder responder);

  http::ResponsePack Call(const remote::PlatformRequest& request) override;

  // Every call so far, in the order they arrived; or those to `path`.
  std::vector<Recorded> Calls() const;
  std::vector<Recorded> CallsTo(const std::string& path) const;

  // An answer with Code 200 and `body`.
  static http::ResponsePack Ok(std::string body) { return {200, std::move(body)}; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Responder> answers_;  // guarded by mu_
  std::vector<Recorded> calls_;              // guarded by mu_
};

// A latch a responder waits on: the test holds workers busy until it opens it. Opening twice
// is harmless; destroy it only after every waiter has returned.
class Gate {
 public:
  void Wait();
  void Open();

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mu_
};

}  // namespace tally::testing
