#include "service/host/start_routine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace tally::host {
namespace {

TEST(StartRoutine, RetryResumesAtTheFailedStepAndSuccessIsFinal) {
  int store = 0, api = 0, launcher = 0;
  FatalLatch fatal;
  StartRoutine routine;
  routine.Add("store", [&]() -> Status {
    ++store;
    return Ok();
  });
  routine.Add("api", [&]() -> Status { return ++api < 3 ? Status(MakeError("no ca.crt")) : Ok(); });
  routine.Add("launcher", [&]() -> Status {
    ++launcher;
    return Ok();
  });

  EXPECT_FALSE(LaunchLocalServices(routine, fatal));
  Status second = routine.Run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "api: no ca.crt");
  EXPECT_TRUE(LaunchLocalServices(routine, fatal));
  EXPECT_TRUE(LaunchLocalServices(routine, fatal));

  EXPECT_EQ(store, 1);  // made once, reused by the retries
  EXPECT_EQ(api, 3);
  EXPECT_EQ(launcher, 1);  // never before the api is up, never twice
}

// A step that met a failure the process cannot go on after leaves the line to the entry: the
// routine's own failure line would be a second, misleading one.
TEST(StartRoutine, FatalFailureIsNotLoggedAsAFailedLaunch) {
  const std::filesystem::path log =
      std::filesystem::path(::testing::TempDir()) / "start_routine_fatal.log";
  std::filesystem::remove(log);
  ASSERT_TRUE(Log::Get().OpenFile(log.string()).has_value());
  for (bool fatal_failure : {false, true}) {
    SCOPED_TRACE(fatal_failure ? "fatal" : "ordinary");
    FatalLatch fatal;
    StartRoutine routine;
    routine.Add("store", [&]() -> Status {
      Error failure = MakeError("create local database failed! error: file is not a database");
      if (fatal_failure) fatal.Report(failure);
      return failure;
    });
    EXPECT_FALSE(LaunchLocalServices(routine, fatal));
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string lines = text.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("Failed to launch local services"), std::string::npos) << lines;
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace tally::host
