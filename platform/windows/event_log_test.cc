/*
 * Checks the event-source registry entries and the event log writer. The first test installs a
 * uniquely named source and reads its Application key through the registry store. It compares each
 * value and then removes the source; a second install and a second remove are each expected to
 * fail. The second test writes two events under a fresh source name and reads the newest
 * Application log records back. It skips when no log can be opened or no records come back.
 */
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "win_text.h"

namespace tally::platform {
namespace {

// Registry path prefix for Application event sources; the source name is appended to it.
constexpr char kSources[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

TEST(EventSourceTest, InstalledOnceWithItsValuesAndRemovedOnce) {
  auto registry = NewRegistryStore("");
  const std::string source = "TallyTestSource" + std::to_string(std::random_device()());
  ASSERT_TRUE(InstallEventSource(*registry, source).has_value());
  EXPECT_FALSE(InstallEventSource(*registry, source).has_value()) << "already registered";

  auto key = registry->OpenKey(kSources + source);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  struct Want {
    const char* name;
    RegistryType type;
    uint64_t number;
    std::string text;
  };
  // For each value only one field carries meaning: number for DWORDs, text for strings, and the
  // other field is expected to be zero or empty.
  const Want wants[] = {
      {"EventMessageFile", RegistryType::kExpandString, 0,
       "%SystemRoot%\\System32\\EventCreate.exe"},
      {"TypesSupported", RegistryType::kDword, 7, ""},
      {"CustomSource", RegistryType::kDword, 1, ""},
  };
  for (const Want& w : wants) {
    Result<RegistryValue> v = (*key)->Read(w.name);
    ASSERT_TRUE(v.has_value()) << w.name;
    EXPECT_EQ(v->type, w.type) << w.name;
    EXPECT_EQ(v->number, w.number) << w.name;
    EXPECT_EQ(v->text, w.text) << w.name;
  }
  // Drops the open key before the source is removed.
  key->reset();

  ASSERT_TRUE(RemoveEventSource(*registry, source).has_value());
  EXPECT_FALSE(RemoveEventSource(*registry, source).has_value()) << "no longer registered";
}

// Events reach the Application log with their type and identifier, where the system keeps one
// to read back.
TEST(EventLogTest, EventsCarryTypeAndIdentifier) {
  const std::string source = "TallyTestLog" + std::to_string(std::random_device()());
  auto log = NewEventLog(source);
  ASSERT_TRUE(log.has_value()) << log.error().message;
  const std::string text = "Starting ZqtRpaServer service. " + source;
  (*log)->Write(EventType::kInformation, 102937, text);
  (*log)->Write(EventType::kError, 102937, "Failed to install ZqtRpaServer: x");

  HANDLE reader = ::OpenEventLogW(nullptr, L"Application");
  if (reader == nullptr) GTEST_SKIP() << "no Application event log to read back";
  std::vector<BYTE> buf(64 * 1024);
  DWORD read = 0, needed = 0;
  // Backwards sequential reading fills the 64 KiB buffer with whole records starting from the
  // newest, so the events just written come first.
  BOOL ok = ::ReadEventLogW(reader, EVENTLOG_BACKWARDS_READ | EVENTLOG_SEQUENTIAL_READ, 0,
                            buf.data(), static_cast<DWORD>(buf.size()), &read, &needed);
  DWORD err = ::GetLastError();
  ::CloseEventLog(reader);
  if (!ok || read == 0) {
    GTEST_SKIP() << "the event log keeps no events to read back here (Wine only prints them to "
                    "its debug channel): "
                 << win::ErrorText(err);
  }
  bool seen = false;
  // Records lie back to back, each Length bytes long; the source name is a NUL-terminated wide
  // string that starts right after the fixed EVENTLOGRECORD header.
  for (DWORD off = 0; off < read;) {
    auto* rec = reinterpret_cast<EVENTLOGRECORD*>(buf.data() + off);
    const wchar_t* src = reinterpret_cast<const wchar_t*>(rec + 1);
    // Only the information event is matched; the error event shares the identifier but has a
    // different type.
    if (win::Utf8(src) == source && rec->EventID == 102937 &&
        rec->EventType == EVENTLOG_INFORMATION_TYPE) {
      seen = true;
    }
    off += rec->Length;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tally::platform
