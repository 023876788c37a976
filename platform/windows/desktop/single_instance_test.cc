/*
 * Checks the instance lock both across processes and within one process. A child process, started
 * through a registered role, holds the lock while two named manual-reset events carry the
 * handshake: the parent creates them and the child opens them. The parent waits for "held" and
 * expects its own acquire to give a null lock. It then ends the child by release or by kill and
 * expects the name to be free again. AcquireInstanceLock has three outcomes: an error, a null lock
 * when the name is taken, or a lock that holds the name until it is destroyed.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <random>

#include "../testing/child_role.h"
#include "../win_text.h"

namespace tally::platform {
namespace {

// A random suffix keeps repeated or parallel runs from sharing lock and event names.
std::string UniqueName() { return "Quorvane RPA daemon test " + std::to_string(std::random_device()()); }

// The second process: holds the lock `args[0]`, tells the parent so through the event
// "<name> held", and keeps it until "<name> release" is set (or until the parent kills it).
int HoldLock(const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  auto lock = AcquireInstanceLock(name);
  // Exit code 1 covers both an error and a name already taken; in that case "held" is never set
  // and the parent's 60 s wait fails.
  if (!lock || *lock == nullptr) return 1;
  win::Handle held(::OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + " held").c_str()));
  win::Handle release(::OpenEventA(SYNCHRONIZE, FALSE, (name + " release").c_str()));
  if (!held.valid() || !release.valid()) return 1;
  ::SetEvent(held.get());
  ::WaitForSingleObject(release.get(), 120000);
  return 0;
}
testing::RegisterChildRole hold_lock("hold-instance-lock", HoldLock);

class InstanceLockTest : public ::testing::TestWithParam<bool> {};

// A second process sees the name taken (ERROR_ALREADY_EXISTS); after the first ends, however
// it ends, a new one holds the lock.
TEST_P(InstanceLockTest, SecondProcessWaitsForTheFirstToEnd) {
  // True ends the child with TerminateProcess; false lets it return after the release event is
  // set.
  const bool kill_child = GetParam();
  const std::string name = UniqueName();
  // Both events are created unsignalled before the child starts, so the child's OpenEventA calls
  // find them.
  win::Handle held(::CreateEventA(nullptr, TRUE, FALSE, (name + " held").c_str()));
  win::Handle release(::CreateEventA(nullptr, TRUE, FALSE, (name + " release").c_str()));
  ASSERT_TRUE(held.valid() && release.valid());

  std::wstring cmd = testing::ChildCommandLine("hold-instance-lock", {name});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi))
      << win::ErrorText(::GetLastError());
  win::Handle process(pi.hProcess), thread(pi.hThread);
  // Only once "held" is signalled is the lock known to belong to the child.
  ASSERT_EQ(::WaitForSingleObject(held.get(), 60000), WAIT_OBJECT_0);

  auto second = AcquireInstanceLock(name);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, nullptr) << "the name is taken while the first process runs";

  if (kill_child) {
    ASSERT_TRUE(::TerminateProcess(process.get(), 9));
  } else {
    ::SetEvent(release.get());
  }
  // Waiting on the process handle makes sure the child has ended before the third acquire.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  auto third = AcquireInstanceLock(name);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, nullptr);
}

INSTANTIATE_TEST_SUITE_P(EndedOrKilled, InstanceLockTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Killed" : "Ended"; });

TEST(InstanceLockOneProcessTest, ReleasedWhenDestroyed) {
  const std::string name = UniqueName();
  auto first = AcquireInstanceLock(name);
  ASSERT_TRUE(first.has_value() && *first != nullptr);
  auto again = AcquireInstanceLock(name);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nullptr);
  // Destroying the held lock frees the name within the same process.
  first->reset();
  auto after = AcquireInstanceLock(name);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, nullptr);
}

}  // namespace
}  // namespace tally::platform
