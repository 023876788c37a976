#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "../win_text.h"

namespace tally::platform {
namespace {

constexpr char kChildEnv[] = "TALLY_INSTANCE_LOCK_CHILD";

std::string UniqueName() { return "Quorvane RPA daemon test " + std::to_string(std::random_device()()); }

// Run in a second process of this program: holds the lock named by the environment, tells the
// parent so through the event "<name> held", and keeps it until "<name> release" is set (or
// until the parent kills it).
TEST(InstanceLockChild, HoldsTheLockForTheParent) {
  const char* name = std::getenv(kChildEnv);
  if (name == nullptr) GTEST_SKIP() << "only run as the second process of InstanceLockTest";
  auto lock = AcquireInstanceLock(name);
  ASSERT_TRUE(lock.has_value() && *lock != nullptr);
  win::Handle held(::OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(name) + " held").c_str()));
  win::Handle release(::OpenEventA(SYNCHRONIZE, FALSE, (std::string(name) + " release").c_str()));
  ASSERT_TRUE(held.valid() && release.valid());
  ::SetEvent(held.get());
  ::WaitForSingleObject(release.get(), 120000);
}

class InstanceLockTest : public ::testing::TestWithParam<bool> {};

// A second process sees the name taken (ERROR_ALREADY_EXISTS); after the first ends, however
// it ends, a new one holds the lock.
TEST_P(InstanceLockTest, SecondProcessWaitsForTheFirstToEnd) {
  const bool kill_child = GetParam();
  const std::string name = UniqueName();
  win::Handle held(::CreateEventA(nullptr, TRUE, FALSE, (name + " held").c_str()));
  win::Handle release(::CreateEventA(nullptr, TRUE, FALSE, (name + " release").c_str()));
  ASSERT_TRUE(held.valid() && release.valid());

  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(self) +
                     L"\" --gtest_filter=InstanceLockChild.HoldsTheLockForTheParent";
  ASSERT_TRUE(::SetEnvironmentVariableA(kChildEnv, name.c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &si, &pi);
  ::SetEnvironmentVariableA(kChildEnv, nullptr);
  ASSERT_TRUE(started) << win::ErrorText(::GetLastError());
  win::Handle process(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(::WaitForSingleObject(held.get(), 60000), WAIT_OBJECT_0);

  auto second = AcquireInstanceLock(name);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, nullptr) << "the name is taken while the first process runs";

  if (kill_child) {
    ASSERT_TRUE(::TerminateProcess(process.get(), 9));
  } else {
    ::SetEvent(release.get());
  }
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
  first->reset();
  auto after = AcquireInstanceLock(name);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, nullptr);
}

}  // namespace
}  // namespace tally::platform
