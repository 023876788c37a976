// The event log on Linux: the systemd journal.
#include "platform/event_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <string>

namespace tally::platform {
namespace {

int Priority(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kInformation:
      return LOG_INFO;
  }
  return LOG_NOTICE;
}

class JournalEventLog : public EventLog {
 public:
  explicit JournalEventLog(std::string_view source) : source_(source) {}

  void Write(EventType type, uint32_t event_id, std::string_view text) override {
    // A journal that does not run loses the event, as a closed event log would.
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(text.size()), text.data(), "PRIORITY=%d",
                    Priority(type), "SYSLOG_FACILITY=%d", LOG_DAEMON >> 3, "SYSLOG_IDENTIFIER=%s",
                    source_.c_str(), "EVENT_ID=%u", event_id, nullptr);
  }

 private:
  std::string source_;
};

}  // namespace

Result<std::unique_ptr<EventLog>> NewEventLog(std::string_view source) {
  if (source.empty()) return MakeError("event source without a name");
  return std::unique_ptr<EventLog>(new JournalEventLog(source));
}

}  // namespace tally::platform
