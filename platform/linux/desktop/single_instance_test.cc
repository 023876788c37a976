/*
 * Checks the flock-based instance lock inside a runtime folder made fresh for each test process. A
 * second acquire while the lock is held gives null rather than an error, and a release lets it be
 * taken again. A holder killed with SIGKILL frees the lock. A link placed at the lock's path is
 * refused instead of followed.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the folder name keeps test processes running at once from sharing lock files.
    // Setting XDG_RUNTIME_DIR makes the lock path resolve into this folder.
    dir_ = fs::temp_directory_path() / ("instance-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SingleInstanceTest, HeldUntilReleasedOrTheHolderDies) {
  auto first = AcquireInstanceLock("Quorvane RPA daemon");
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(fs::exists(dir_ / "Quorvane RPA daemon.lock"));
  auto second = AcquireInstanceLock("Quorvane RPA daemon");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);  // taken
  // Destroying the lock closes its descriptor, which drops the flock.
  first->reset();
  auto third = AcquireInstanceLock("Quorvane RPA daemon");
  ASSERT_TRUE(third && *third);
  third->reset();

  // A holder that is killed releases the lock without running any code of ours.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child opens the file itself, and a flock belongs to each open description, so the parent's
  // attempt meets a held lock. The pipe byte makes the parent wait until the child holds it.
  pid_t child = ::fork();
  if (child == 0) {
    auto held = AcquireInstanceLock("Quorvane RPA daemon");
    char c = held && *held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto while_child = AcquireInstanceLock("Quorvane RPA daemon");
  ASSERT_TRUE(while_child);
  EXPECT_EQ(*while_child, nullptr);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After waitpid the kernel has closed the child's descriptors, so the lock is free again.
  auto after_child = AcquireInstanceLock("Quorvane RPA daemon");
  ASSERT_TRUE(after_child && *after_child);
}

TEST_F(SingleInstanceTest, ALinkInPlaceOfTheLockIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  fs::create_symlink(target, dir_ / "Quorvane RPA daemon.lock");
  auto lock = AcquireInstanceLock("Quorvane RPA daemon");
  // O_NOFOLLOW makes the open fail on the link, so nothing is created at its target.
  EXPECT_FALSE(lock);  // an error: counted as another instance by the caller
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tally::platform
