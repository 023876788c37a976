// The records of users and their companies, in the three forms they travel in: rows of
// "userinfo" and "companyinfo", JSON from the platform (FromJson: keys matched ignoring case,
// unknown keys ignored, a value of the wrong type fails the whole record), and JSON to the
// desktop program (ToJson through the project's one writer).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/result.h"
#include "common/timestamp.h"
#include "service/model/go_syntax.h"

namespace tally::model {

// One company that the platform lets a user work for. JSON only.
struct CompanyUserInfo {
  int64_t Id = 0;
  int64_t UserId = 0;
  std::string UserName{};
  int64_t CompanyId = 0;
  std::string CompanyName{};
  Timestamp CreateTime{};
  Timestamp StartTime{};
  Timestamp EndTime{};
  int64_t ProjectId = 0;
  int64_t Status = 0;    // JSON key "Status"
  std::string Signature{};  // upload signature: a secret, masked in every log line

  void ToJson(json::Writer& w) const;
  tally::Status FromJson(const nlohmann::json& j);
};

// One user of this device: a row of "userinfo", and the data of the platform's log-in and
// launch-ticket answers.
struct UserInfo {
  int64_t Id = 0;  // local row number
  Timestamp CreateTime{};
  int64_t UserId = 0;  // the user's id on the platform (column and key external_id)
  std::string Name{};
  std::string UserName{};
  std::string Icon{};
  std::string Telephone{};
  std::string Email{};
  int64_t Status = 0;
  std::string Token{};                         // the session token: a secret, never logged
  std::vector<CompanyUserInfo> CompanyList{};  // JSON "company_list", left out when empty

  void ToJson(json::Writer& w) const;
  tally::Status FromJson(const nlohmann::json& j);
};

// One watched folder of one company of one user: a row of "companyinfo".
struct CompanyInfo {
  int64_t Id = 0;  // no JSON key
  Timestamp CreateTime{};
  std::string Name{};
  int64_t UserId = 0;  // platform user id
  int64_t CompanyId = 0;
  std::string CompanyName{};
  std::string TaxCode{};
  std::string WatcherFolder{};  // full path of the folder
  std::string Signature{};      // JSON "sig", left out when empty
  int64_t Status = 0;           // no JSON key
  // The local account (user and primary group) the folder was registered by, whose identity
  // every file operation in the folder takes; -1 when not recorded (a row stored before
  // owners were kept). No JSON key.
  int64_t OwnerUid = -1;
  int64_t OwnerGid = -1;

  void ToJson(json::Writer& w) const;
};

// One company of a LocalUserInfo.
struct LocalCompanyInfo {
  std::string Name{};
  int64_t CompanyId = 0;
  Timestamp StartTime{};
  Timestamp EndTime{};

  void ToJson(json::Writer& w) const;
};

// The user as the desktop program receives it. The company list's key is "CompanyList",
// written exactly so, and it is null (never []) when there is no company.
struct LocalUserInfo {
  int64_t UserId = 0;
  std::string Name{};
  std::string UserName{};
  std::string Icon{};
  std::string Telephone{};
  std::string Email{};
  std::string Token{};
  std::vector<LocalCompanyInfo> CompanyList{};

  void ToJson(json::Writer& w) const;
};

// Name from the company name; CompanyId, StartTime and EndTime copied.
LocalCompanyInfo ToLocalCompany(const CompanyUserInfo& company);

// Field by field from a user record (UserId from its platform id, Token from its token), one
// company per entry of its CompanyList, in order.
LocalUserInfo ToLocalUser(const UserInfo& user);

// The company's fields for log lines, its signature masked; the caller picks the plus or the
// sharp form.
GoStruct GoFields(const CompanyUserInfo& company);

// The record in source-like notation with its type and field names, for log lines; the token
// is left out and signatures are masked.
std::string GoSyntax(const UserInfo& user);

}  // namespace tally::model
