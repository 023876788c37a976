// The Windows event log: events go to the Application log under a registered source.
#include "platform/event_log.h"

#include <string>

#include "win_text.h"

namespace tally::platform {
namespace {

constexpr std::string_view kSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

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

Status InstallEventSource(RegistryStore& registry, std::string_view source) {
  std::string path = std::string(kSourcesKey) + std::string(source);
  if (auto existing = registry.OpenKey(path); existing) {
    return MakeError(path + " registry key already exists");
  }
  if (auto st = registry.CreateKey(path); !st) return st;
  auto key = registry.OpenKey(path);
  if (!key) return key.error();
  Status st = (*key)->Write("EventMessageFile", {RegistryType::kExpandString, 0,
                                                 "%SystemRoot%\\System32\\EventCreate.exe"});
  if (st) st = (*key)->Write("TypesSupported", {RegistryType::kDword, 7, ""});
  if (st) st = (*key)->Write("CustomSource", {RegistryType::kDword, 1, ""});
  if (!st) {
    key->reset();
    [[maybe_unused]] Status undone = registry.DeleteKey(path);
  }
  return st;
}

Status RemoveEventSource(RegistryStore& registry, std::string_view source) {
  return registry.DeleteKey(std::string(kSourcesKey) + std::string(source));
}

}  // namespace tally::platform
