// Console control events (Ctrl+C, Ctrl+Break, closing the console window) kept for Wait.
#include "platform/console_signals.h"

#include <atomic>

#include "win_text.h"

namespace tally::platform {
namespace {

// The handler runs on a thread of its own that the system starts; it can reach only globals.
std::atomic<HANDLE> g_signalled{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (HANDLE ev = g_signalled.load()) ::SetEvent(ev);
      // For a close the process ends when this returns; Wait has its moment until then.
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsConsoleSignals : public ConsoleSignals {
 public:
  Status Catch() override {
    HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ev == nullptr) return win::WinError("CreateEventW");
    g_signalled.store(ev);
    if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
      return win::WinError("SetConsoleCtrlHandler");
    }
    return Ok();
  }

  void Wait() override {
    if (HANDLE ev = g_signalled.load()) ::WaitForSingleObject(ev, INFINITE);
  }

  void Wake() override {
    if (HANDLE ev = g_signalled.load()) ::SetEvent(ev);
  }
};

}  // namespace

std::unique_ptr<ConsoleSignals> NewConsoleSignals() {
  return std::make_unique<WindowsConsoleSignals>();
}

}  // namespace tally::platform
