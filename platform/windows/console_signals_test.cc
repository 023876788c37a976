#include "platform/console_signals.h"

#include <gtest/gtest.h>

#include "testing/child_role.h"
#include "win_text.h"

namespace tally::platform {
namespace {

constexpr DWORD kAfterWait = 42;

// In a console of its own: catches the console signals when asked to, sends itself Ctrl+C and
// waits. Caught, the wait returns and the process ends with kAfterWait; not caught, Ctrl+C
// ends the process the system's way.
int RaiseCtrlC(const std::vector<std::string>& args) {
  auto signals = NewConsoleSignals();
  if (args.at(0) == "catch" && !signals->Catch()) return 1;
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 2;
  if (args.at(0) != "catch") ::Sleep(30000);  // the signal ends the process meanwhile
  signals->Wait();
  return kAfterWait;
}
testing::RegisterChildRole raise_ctrl_c("raise-ctrl-c", RaiseCtrlC);

TEST(ConsoleSignalsTest, CaughtSignalEndsTheWaitInstead) {
  for (const std::string mode : {"catch", "ignore"}) {
    std::wstring cmd = testing::ChildCommandLine("raise-ctrl-c", {mode});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                 CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi))
        << win::ErrorText(::GetLastError());
    win::Handle process(pi.hProcess), thread(pi.hThread);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0) << mode;
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
    if (code == 2) GTEST_SKIP() << "no console to send Ctrl+C in (GenerateConsoleCtrlEvent failed)";
    if (mode == "catch") {
      EXPECT_EQ(code, kAfterWait);
    } else {
      // Ended by the signal before its wait: STATUS_CONTROL_C_EXIT on Windows, 0 from Wine's
      // default handler.
      EXPECT_TRUE(code == STATUS_CONTROL_C_EXIT || code == 0) << code;
    }
  }
}

}  // namespace
}  // namespace tally::platform
