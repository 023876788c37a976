#include "service/envelope/response.h"

#include <gtest/gtest.h>

#include "service/envelope/predefined.h"

namespace tally::envelope {
namespace {

std::string Written(const Response& r, const std::string& id) {
  std::string body;
  Result<size_t> n = r.WriteWithReqId(
      [&](std::string_view bytes) -> Result<size_t> {
        body.append(bytes);
        return bytes.size();
      },
      id);
  EXPECT_TRUE(n.has_value());
  return body;
}

TEST(ResponseWrite, PredefinedWithIdentifierAndPayload) {
  EXPECT_EQ(Written(OK().WithData(true), "isWatching@12"),
            R"({"code":200,"msg":"ok","requestid":"isWatching@12","data":true})");
  EXPECT_EQ(Err().String(), R"({"code":500,"msg":"failed"})");
  EXPECT_TRUE(OK().RequestId.empty());
}

}  // namespace
}  // namespace tally::envelope
