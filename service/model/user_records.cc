/*
 * Encodes the user and company records as JSON, decodes the platform's records, derives the
 * desktop program's user form and renders users for logs. Every key comes from the wire constants,
 * so each encoder and its decoder share spellings. The decoders go through json::ObjectReader,
 * which yields one status for the whole record. ToLocalUser maps a UserInfo field by field into a
 * LocalUserInfo. GoSyntax builds a GoStruct for each record, leaving out the token and masking
 * signatures.
 */
#include "service/model/user_records.h"

#include "common/json/decode.h"
#include "common/mask.h"
#include "service/model/go_syntax.h"
#include "service/model/wire_names.h"

namespace tally::model {

void CompanyUserInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kId).Int(Id);
  w.Key(wire::kUserId).Int(UserId);
  w.Key(wire::kUserName).String(UserName);
  w.Key(wire::kCompanyId).Int(CompanyId);
  w.Key(wire::kCompanyName).String(CompanyName);
  w.Key(wire::kCreateTime).Time(CreateTime);
  w.Key(wire::kStartTime).Time(StartTime);
  w.Key(wire::kEndTime).Time(EndTime);
  w.Key(wire::kProjectId).Int(ProjectId);
  // Written under the capitalised key "Status" that a company record carries.
  w.Key(wire::kCompanyStatus).Int(Status);
  w.Key(wire::kSignature).String(Signature);
  w.EndObject();
}

Status CompanyUserInfo::FromJson(const nlohmann::json& j) {
  return json::ObjectReader(j, "CompanyUserInfo")
      .Field(wire::kId, Id)
      .Field(wire::kUserId, UserId)
      .Field(wire::kUserName, UserName)
      .Field(wire::kCompanyId, CompanyId)
      .Field(wire::kCompanyName, CompanyName)
      .Field(wire::kCreateTime, CreateTime)
      .Field(wire::kStartTime, StartTime)
      .Field(wire::kEndTime, EndTime)
      .Field(wire::kProjectId, ProjectId)
      .Field(wire::kCompanyStatus, Status)
      .Field(wire::kSignature, Signature)
      .status();
}

void UserInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kId).Int(Id);
  w.Key(wire::kCreateTime).Time(CreateTime);
  // The platform id goes out under external_id, not user_id.
  w.Key(wire::kPlatformUserId).Int(UserId);
  w.Key(wire::kName).String(Name);
  w.Key(wire::kUsername).String(UserName);
  w.Key(wire::kIcon).String(Icon);
  w.Key(wire::kTelephone).String(Telephone);
  w.Key(wire::kEmail).String(Email);
  w.Key(wire::kStatus).Int(Status);
  w.Key(wire::kToken).String(Token);
  // The key is left out entirely when there is no company.
  if (!CompanyList.empty()) w.Key(wire::kCompanyList).List(CompanyList);
  w.EndObject();
}

Status UserInfo::FromJson(const nlohmann::json& j) {
  return json::ObjectReader(j, "UserInfo")
      .Field(wire::kId, Id)
      .Field(wire::kCreateTime, CreateTime)
      .Field(wire::kPlatformUserId, UserId)
      .Field(wire::kName, Name)
      .Field(wire::kUsername, UserName)
      .Field(wire::kIcon, Icon)
      .Field(wire::kTelephone, Telephone)
      .Field(wire::kEmail, Email)
      .Field(wire::kStatus, Status)
      .Field(wire::kToken, Token)
      .Field(wire::kCompanyList, CompanyList)
      .status();
}

// Id, Status and the owner ids stay local and are never written.
void CompanyInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kCreateTime).Time(CreateTime);
  w.Key(wire::kName).String(Name);
  w.Key(wire::kUserId).Int(UserId);
  w.Key(wire::kCompanyId).Int(CompanyId);
  w.Key(wire::kCompanyName).String(CompanyName);
  w.Key(wire::kTaxCode).String(TaxCode);
  w.Key(wire::kWatchFolder).String(WatcherFolder);
  // sig appears only for a non-empty signature, and then as the last key.
  if (!Signature.empty()) w.Key(wire::kSignature).String(Signature);
  w.EndObject();
}

void LocalCompanyInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kName).String(Name);
  w.Key(wire::kCompanyId).Int(CompanyId);
  w.Key(wire::kStartTime).Time(StartTime);
  w.Key(wire::kEndTime).Time(EndTime);
  w.EndObject();
}

void LocalUserInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kUserId).Int(UserId);
  w.Key(wire::kName).String(Name);
  w.Key(wire::kUsername).String(UserName);
  w.Key(wire::kIcon).String(Icon);
  w.Key(wire::kTelephone).String(Telephone);
  w.Key(wire::kEmail).String(Email);
  w.Key(wire::kToken).String(Token);
  // The key is written first and exactly one value follows it: null when there is no company,
  // otherwise the list, never an empty array.
  w.Key(wire::kLocalCompanyList);
  if (CompanyList.empty()) {
    w.Null();
  } else {
    w.List(CompanyList);
  }
  w.EndObject();
}

LocalCompanyInfo ToLocalCompany(const CompanyUserInfo& company) {
  return LocalCompanyInfo{.Name = company.CompanyName,
                          .CompanyId = company.CompanyId,
                          .StartTime = company.StartTime,
                          .EndTime = company.EndTime};
}

LocalUserInfo ToLocalUser(const UserInfo& user) {
  LocalUserInfo local{.UserId = user.UserId,
                      .Name = user.Name,
                      .UserName = user.UserName,
                      .Icon = user.Icon,
                      .Telephone = user.Telephone,
                      .Email = user.Email,
                      .Token = user.Token,
                      .CompanyList = {}};
  // Reserving first lets the loop append without reallocating, and companies keep their order.
  local.CompanyList.reserve(user.CompanyList.size());
  for (const CompanyUserInfo& c : user.CompanyList) local.CompanyList.push_back(ToLocalCompany(c));
  return local;
}

GoStruct GoFields(const CompanyUserInfo& c) {
  GoStruct s("model.CompanyUserInfo");
  s.Int("Id", c.Id)
      .Int("UserId", c.UserId)
      .Text("UserName", c.UserName)
      .Int("CompanyId", c.CompanyId)
      .Text("CompanyName", c.CompanyName)
      .Time("CreateTime", c.CreateTime)
      .Time("StartTime", c.StartTime)
      .Time("EndTime", c.EndTime)
      .Int("ProjectId", c.ProjectId)
      .Int("Status", c.Status)
      .Text("SigStr", MaskSecret(c.Signature));
  return s;
}

std::string GoSyntax(const UserInfo& user) {
  GoStruct s("model.UserInfo");
  // Token is never added, so both its name and its value are absent from the text.
  s.Int("Id", user.Id)
      .Time("CreateTime", user.CreateTime)
      .Int("UserId", user.UserId)
      .Text("Name", user.Name)
      .Text("UserName", user.UserName)
      .Text("Icon", user.Icon)
      .Text("Telephone", user.Telephone)
      .Text("Emailbox", user.Email)
      .Int("Status", user.Status);
  // Companies are written as a slice literal of their sharp forms; a user with no company gives
  // []model.CompanyUserInfo{}.
  std::string companies = "[]model.CompanyUserInfo{";
  for (size_t i = 0; i < user.CompanyList.size(); ++i) {
    if (i > 0) companies += ", ";
    companies += GoFields(user.CompanyList[i]).Sharp();
  }
  companies += "}";
  // Added raw so the finished list text is not quoted again.
  s.Raw("CompanyList", companies);
  return s.Sharp();
}

}  // namespace tally::model
