// The system's event log (the Windows event log; the systemd journal on Linux) and the
// registration of an event source.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "platform/registry_store.h"

namespace tally::platform {

enum class EventType : uint16_t {
  kError = 1,
  kWarning = 2,
  kInformation = 4,
};

// Thread-safe.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one event. The event log is the last resort of reporting: a failed write is lost
  // without notice.
  virtual void Write(EventType type, uint32_t event_id, std::string_view text) = 0;
};

// Opens the log for `source`. On Linux each event goes to the journal with `source` as its
// syslog identifier, the event identifier in the field EVENT_ID and the type as the priority.
Result<std::unique_ptr<EventLog>> NewEventLog(std::string_view source);

// The registration of an event source lives in the registry under
// "SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>" (on Linux: the registry
// store), with the message file, the supported types (error, warning, information) and the
// custom-source mark. Installing fails when the source is already registered; removing fails
// when it is not.
Status InstallEventSource(RegistryStore& registry, std::string_view source);
Status RemoveEventSource(RegistryStore& registry, std::string_view source);

}  // namespace tally::platform
