/*
 * Pins the exact JSON each record writes, how platform JSON decodes into records, and what
 * log-line texts show and hide. Json runs a record's ToJson on a fresh writer. At builds
 * timestamps, so expected times are the same RFC 3339 text the encoder must give back.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/json/decode.h"
#include "service/model/file_records.h"
#include "service/model/user_records.h"

namespace tally::model {
namespace {

template <typename T>
std::string Json(const T& record) {
  json::Writer w;
  record.ToJson(w);
  return w.Take();
}

// Calls value() unchecked, so each literal passed here must parse.
Timestamp At(const char* rfc3339) { return Timestamp::ParseRfc3339(rfc3339).value(); }

TEST(UserRecordsJson, KeysAndOmissions) {
  UserInfo user{.Id = 3,
                .CreateTime = At("2024-03-05T14:07:09.5+08:00"),
                .UserId = 9001,
                .Name = "张三",
                .UserName = "zs",
                .Icon = "i",
                .Telephone = "t",
                .Email = "e",
                .Status = 0,
                .Token = "tok",
                .CompanyList = {}};
  // With an empty CompanyList the company_list key is absent, and the create time keeps its
  // fractional second and its +08:00 offset as parsed.
  EXPECT_EQ(Json(user),
            R"({"id":3,"create_time":"2024-03-05T14:07:09.5+08:00","external_id":9001,)"
            R"("name":"张三","username":"zs","icon":"i","telephone":"t","emailbox":"e",)"
            R"("status":0,"token":"tok"})");
  user.CompanyList.push_back(CompanyUserInfo{.CompanyId = 8, .Status = 1, .Signature = "s"});
  // With one company added, that company's unset fields still appear, and a zero Timestamp is
  // written as 0001-01-01T00:00:00Z.
  EXPECT_NE(Json(user).find(R"(,"company_list":[{"id":0,"user_id":0,"user_name":"",)"
                            R"("company_id":8,"company_name":"",)"
                            R"("create_time":"0001-01-01T00:00:00Z",)"),
            std::string::npos)
      << Json(user);
  // The company's status key is the capitalised "Status", and "sig" is the last key of the company
  // object, which closes the list and the user object.
  EXPECT_NE(Json(user).find(R"("project_id":0,"Status":1,"sig":"s"}]})"), std::string::npos);

  CompanyInfo folder{.Id = 4,
                     .Name = "n",
                     .UserId = 9001,
                     .CompanyId = 8,
                     .CompanyName = "c",
                     .WatcherFolder = "/w",
                     .Status = 0};
  // CompanyInfo writes no Id or Status, and an empty Signature leaves out the sig key.
  EXPECT_EQ(Json(folder),
            R"({"create_time":"0001-01-01T00:00:00Z","name":"n","user_id":9001,)"
            R"("company_id":8,"company_name":"c","tax_code":"","watch_folder":"/w"})");
  folder.Signature = "secret";
  // A non-empty Signature adds sig as the last key.
  EXPECT_NE(Json(folder).find(R"(,"sig":"secret"})"), std::string::npos);
}

TEST(UserRecordsJson, LocalUserHasCompanyListOrNull) {
  UserInfo user{.UserId = 9001, .Name = "n", .UserName = "u", .Token = "tok"};
  user.CompanyList = {CompanyUserInfo{.CompanyId = 1,
                                      .CompanyName = "甲",
                                      .StartTime = At("2024-01-01T00:00:00Z"),
                                      .EndTime = At("2025-01-01T00:00:00+08:00"),
                                      .Signature = "sig-1"},
                      CompanyUserInfo{.CompanyId = 2, .CompanyName = "乙"}};
  LocalUserInfo local = ToLocalUser(user);
  // The local form drops Id, CreateTime and Status and names its list "CompanyList". For each
  // company it keeps only the name, the id and the two times, each time with its own offset.
  EXPECT_EQ(Json(local),
            R"({"user_id":9001,"name":"n","username":"u","icon":"","telephone":"","emailbox":"",)"
            R"("token":"tok","CompanyList":[)"
            R"({"name":"甲","company_id":1,"start_time":"2024-01-01T00:00:00Z",)"
            R"("end_time":"2025-01-01T00:00:00+08:00"},)"
            R"({"name":"乙","company_id":2,"start_time":"0001-01-01T00:00:00Z",)"
            R"("end_time":"0001-01-01T00:00:00Z"}]})");
  local.CompanyList.clear();
  // An emptied list is written as null, not [].
  EXPECT_NE(Json(local).find(R"("CompanyList":null})"), std::string::npos);
}

TEST(UserRecordsDecode, PlatformRecordsMatchKeysIgnoringCase) {
  // Keys differ from the constants only in case, an unknown key holds a nested object, and token
  // is null. The assertions below show the record still decodes, and the null token leaves Token
  // empty.
  const char* body = R"({"ID":12,"External_Id":9001,"name":"张三","USERNAME":"zs",
      "create_time":"2024-03-05T14:07:09+08:00","unknown":{"x":1},"token":null,
      "company_list":[{"company_id":1,"status":2,"sig":"s1","start_time":"2024-01-01T00:00:00Z"},
                      {"Company_Id":2,"Status":3,"SIG":"s2"}]})";
  UserInfo user;
  ASSERT_TRUE(user.FromJson(json::Parse(body).value()).has_value());
  EXPECT_EQ(user.Id, 12);
  EXPECT_EQ(user.UserId, 9001);
  EXPECT_EQ(user.UserName, "zs");
  EXPECT_EQ(user.CreateTime, At("2024-03-05T14:07:09+08:00"));
  EXPECT_EQ(user.Token, "");
  ASSERT_EQ(user.CompanyList.size(), 2u);
  EXPECT_EQ(user.CompanyList[0].Status, 2);
  EXPECT_EQ(user.CompanyList[0].Signature, "s1");
  EXPECT_EQ(user.CompanyList[0].StartTime, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(user.CompanyList[1].CompanyId, 2);
  EXPECT_EQ(user.CompanyList[1].Status, 3);
  EXPECT_EQ(user.CompanyList[1].Signature, "s2");
}

TEST(UserRecordsDecode, WrongTypeFailsTheWholeRecord) {
  // Each body breaks one type rule: a quoted number, a number for a string, an object for a list,
  // a bad value inside a list element, a time that does not parse, or a top-level array.
  for (const char* body :
       {R"({"external_id":"9001"})", R"({"name":5})", R"({"company_list":{"company_id":1}})",
        R"({"company_list":[{"company_id":"one"}]})", R"({"create_time":"yesterday"})",
        R"([1,2])"}) {
    UserInfo user;
    EXPECT_FALSE(user.FromJson(json::Parse(body).value()).has_value()) << body;
  }
  CompanyUserInfo company;
  // A boolean where an integer is expected fails too, even under the capitalised key.
  EXPECT_FALSE(company.FromJson(json::Parse(R"({"Status":true})").value()).has_value());
}

TEST(FileRecordsJson, KeysInOrderWithoutDigest) {
  FilesInfo f{.Id = 1,
              .ZipFileId = 0,
              .FileName = "/w/a<b>.zip",
              .Size = 9,
              .ExtType = ".zip",
              .UserId = 5,
              .CompanyId = 7,
              .Url = "u",
              .Description = "处理中",
              .Sum = "ABC",
              .Status = 0,
              .FileNumber = 3,
              .CompanyName = "c"};
  f.JobsDone = 1;
  EXPECT_EQ(
      Json(f),
      R"({"id":1,"create_time":"0001-01-01T00:00:00Z","zip_file_id":0,)"
      R"("file_name":"/w/a\u003cb\u003e.zip","size":9,"file_time":"0001-01-01T00:00:00Z",)"
      R"("ext_type":".zip","user_id":5,"company_id":7,"url":"u",)"
      R"("upload_time":"0001-01-01T00:00:00Z","description":"处理中","status":0,)"
      R"("file_number":3,"company_name":"c","jobs_done":1,"jobs_failed":0,"jobs_ignored":0})");
  // An empty list writes null or [], as null_when_empty picks; a non-empty list is an array either
  // way.
  EXPECT_EQ(Json(FilesInfoList{.items = {}, .null_when_empty = true}), "null");
  EXPECT_EQ(Json(FilesInfoList{.items = {}, .null_when_empty = false}), "[]");
  EXPECT_EQ(Json(FilesInfoList{.items = {FilesInfo{}, FilesInfo{}}, .null_when_empty = true})
                .substr(0, 8),
            "[{\"id\":0");
}

TEST(RecordTexts, ForLogLinesWithoutSecrets) {
  UserInfo user{.Id = 1, .Name = "n\"q", .Token = "the-token"};
  user.CompanyList = {CompanyUserInfo{.CompanyId = 2, .Signature = "the-sig"}};
  std::string text = GoSyntax(user);
  EXPECT_EQ(text.rfind("model.UserInfo{Id:1, CreateTime:", 0), 0u) << text;
  EXPECT_NE(text.find(R"(Name:"n\"q")"), std::string::npos) << text;
  EXPECT_EQ(text.find("the-token"), std::string::npos) << text;
  // Neither the token's value nor its field name appears, and the company signature's value is
  // masked.
  EXPECT_EQ(text.find("Token"), std::string::npos) << text;
  EXPECT_EQ(text.find("the-sig"), std::string::npos) << text;

  UnpackedFile file{
      .FileId = 4, .Size = 10, .PathName = "/t/a.pdf", .Ext = ".pdf", .Description = "已解压"};
  // The plus form has no type name, separates fields with spaces and leaves texts unquoted.
  EXPECT_EQ(PlusText(file).rfind("{FileId:4 Size:10 PathName:/t/a.pdf Ext:.pdf CreateTime:", 0),
            0u);
}

}  // namespace
}  // namespace tally::model
