/*
 * Tests the JSON forms of the folder records, their decoding from a request body, the masking of
 * signatures in log texts, and the parsing and windowing of paging parameters. Each test writes
 * the expected text or values out literally, so a change in member order, escaping or page limits
 * fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/json/decode.h"
#include "service/api/folder_records.h"
#include "service/api/local_api.h"

namespace tally::api {
namespace {

template <typename T>
std::string Json(const T& record) {
  json::Writer w;
  record.ToJson(w);
  return w.Take();
}

TEST(FolderRecords, JsonFormsLeaveOutEmptyMembersAndNeverTheSignature) {
  RespCompanyFolder company{.UserId = 7, .CompanyId = 501, .CompanyName = "甲&乙"};
  EXPECT_EQ(Json(company), R"({"name":"","user_id":7,"company_id":501,)"
                           R"("company_name":"甲\u0026乙","tax_code":""})");
  company.WatcherFolders = {"/a", "/b"};
  EXPECT_EQ(Json(company),
            R"({"name":"","user_id":7,"company_id":501,)"
            R"("company_name":"甲\u0026乙","tax_code":"","watch_folders":["/a","/b"]})");

  // Signature is set but must never appear in the output, and an empty Name is left out until it
  // is set.
  CompanyFolder result{.Uid = 7,
                       .Cid = 501,
                       .CompanyName = "c",
                       .Signature = "sig-secret",
                       .Folder = "/a",
                       .Success = true,
                       .Result = "OK"};
  EXPECT_EQ(Json(result), R"({"user_id":7,"company_id":501,"company_name":"c","folder":"/a",)"
                          R"("success":true,"result":"OK"})");
  result.Name = "n";
  EXPECT_EQ(Json(result).rfind(R"({"name":"n","user_id":7,)", 0), 0u) << Json(result);
}

TEST(FolderRecords, RequestItemsDecodeFromTheDesktopProgramsBody) {
  std::vector<RespCompanyFolder> items;
  // The uppercase "USER_ID" still fills UserId, so member names match regardless of case; the
  // second item has no watch_folders and decodes with an empty list.
  auto body = json::Parse(R"([{"name":"","USER_ID":7,"company_id":501,"company_name":"x",)"
                          R"("watch_folders":["/a"]},{"user_id":8,"company_id":2}])");
  ASSERT_TRUE(body);
  ASSERT_TRUE(json::DecodeValue(*body, items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].UserId, 7);
  EXPECT_EQ(items[0].WatcherFolders, std::vector<std::string>{"/a"});
  EXPECT_TRUE(items[1].WatcherFolders.empty());

  // Rejected: an object instead of an array, a string where a number or a list belongs, and empty
  // text that does not parse at all.
  for (const char* bad :
       {R"({"user_id":7})", R"([{"user_id":"7"}])", R"([{"watch_folders":"/a"}])", ""}) {
    auto parsed = json::Parse(bad);
    std::vector<RespCompanyFolder> out;
    EXPECT_FALSE(parsed && json::DecodeValue(*parsed, out)) << bad;
  }
}

TEST(FolderRecords, CompanyKeyAndLogTextsMaskSignatures) {
  // The key is "c<company id>@u<user id>".
  EXPECT_EQ(CompanyKey(501, 10001), "c501@u10001");
  model::CompanyUserInfo company{.CompanyId = 501, .Signature = "sig-501-3f9a1c7e"};
  CompanyFolder folder{.Signature = "sig-501-3f9a1c7e", .Folder = "/a"};
  for (const std::string& text :
       {PlusText(company), PlusText(std::vector{company, company}), PlusText(folder)}) {
    EXPECT_EQ(text.find("3f9a1c7e"), std::string::npos) << text;
    EXPECT_NE(text.find("SigStr:"), std::string::npos) << text;
  }
}

// Only an optional sign followed by decimal digits is accepted; spaces, hex, exponents, separators
// and values past the int64 maximum give nothing.
TEST(Paging, ParametersParseAsDecimalSignedIntegers) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"15", 15},
      {"-3", -3},
      {"+4", 4},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.value) << '"' << c.text << '"';
}

// A page of 0 or less counts as 1 and a size of 0 or less as 10. Sizes over 500 are cut to 500, so
// page 3 of size 1000 starts at (3-1)*500 = 1000. An offset that would overflow stays at the int64
// maximum.
TEST(Paging, WindowFollowsThePageRules) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t page, size, offset, limit;
  } cases[] = {
      {1, 10, 0, 10}, {0, 10, 0, 10},       {-5, 10, 0, 10},  {2, 10, 10, 10},        {1, 0, 0, 10},
      {1, -1, 0, 10}, {3, 1000, 1000, 500}, {1, 500, 0, 500}, {kMax, 500, kMax, 500},
  };
  for (const auto& c : cases) {
    PageWindow w = MakePageWindow(c.page, c.size);
    EXPECT_EQ(w.offset, c.offset) << c.page << "/" << c.size;
    EXPECT_EQ(w.limit, c.limit) << c.page << "/" << c.size;
  }
}

}  // namespace
}  // namespace tally::api
