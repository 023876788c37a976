#include "service/host/start_routine.h"

#include <gtest/gtest.h>

namespace tally::host {
namespace {

TEST(StartRoutine, RetryResumesAtTheFailedStepAndSuccessIsFinal) {
  int store = 0, api = 0, launcher = 0;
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

  EXPECT_FALSE(launchLocalServices(routine));
  Status second = routine.Run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "api: no ca.crt");
  EXPECT_TRUE(launchLocalServices(routine));
  EXPECT_TRUE(launchLocalServices(routine));

  EXPECT_EQ(store, 1);  // made once, reused by the retries
  EXPECT_EQ(api, 3);
  EXPECT_EQ(launcher, 1);  // never before the api is up, never twice
}

}  // namespace
}  // namespace tally::host
