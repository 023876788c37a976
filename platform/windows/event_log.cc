// The Windows event log: events go to the Application log under a registered source.
#include "platform/event_log.h"

#include <string>

#include "win_text.h"

namespace tally::platform {
namespace {

class WindowsEventLog : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE source) : source_(source) {}
  ~WindowsEventLog() override { ::DeregisterEventSource(source_); }

  void Write(EventType type, uint32_t event_id, std::string_view text) override {
    std::wstring wide = win::Wide(text);
    const wchar_t* strings[] = {wide.c_str()};
    // The message file's entry for the identifier prints the one insertion string.
    [[maybe_unused]] BOOL ok = ::ReportEventW(source_, static_cast<WORD>(type), 0, event_id,
                                              nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

Result<std::unique_ptr<EventLog>> NewEventLog(std::string_view source) {
  if (source.empty()) return MakeError("event source without a name");
  HANDLE h = ::RegisterEventSourceW(nullptr, win::Wide(source).c_str());
  if (h == nullptr) return win::WinError("open event log for " + std::string(source));
  return std::unique_ptr<EventLog>(new WindowsEventLog(h));
}

}  // namespace tally::platform
