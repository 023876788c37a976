// An event log that keeps what it is given, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace tally::host {

struct RecordedEvent {
  platform::EventType type;
  uint32_t id;
  std::string text;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingEventLog : public platform::EventLog {
 public:
  void Write(platform::EventType type, uint32_t event_id, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({type, event_id, std::string(text)});
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;  // guards events_
  std::vector<RecordedEvent> events_;
};

}  // namespace tally::host
