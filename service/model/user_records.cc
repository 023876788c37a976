#include "service/model/user_records.h"

#include "common/json/decode.h"
#include "common/mask.h"
#include "service/model/go_syntax.h"

namespace tally::model {

void CompanyUserInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Int(Id);
  w.Key("user_id").Int(UserId);
  w.Key("user_name").String(UserName);
  w.Key("company_id").Int(CompanyId);
  w.Key("company_name").String(CompanyName);
  w.Key("create_time").Time(CreateTime);
  w.Key("start_time").Time(StartTime);
  w.Key("end_time").Time(EndTime);
  w.Key("project_id").Int(ProjectId);
  w.Key("Status").Int(Status);
  w.Key("sig").String(Signature);
  w.EndObject();
}

Status CompanyUserInfo::FromJson(const nlohmann::json& j) {
  return json::ObjectReader(j, "CompanyUserInfo")
      .Field("id", Id)
      .Field("user_id", UserId)
      .Field("user_name", UserName)
      .Field("company_id", CompanyId)
      .Field("company_name", CompanyName)
      .Field("create_time", CreateTime)
      .Field("start_time", StartTime)
      .Field("end_time", EndTime)
      .Field("project_id", ProjectId)
      .Field("Status", Status)
      .Field("sig", Signature)
      .status();
}

void UserInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Int(Id);
  w.Key("create_time").Time(CreateTime);
  w.Key("external_id").Int(UserId);
  w.Key("name").String(Name);
  w.Key("username").String(UserName);
  w.Key("icon").String(Icon);
  w.Key("telephone").String(Telephone);
  w.Key("emailbox").String(Email);
  w.Key("status").Int(Status);
  w.Key("token").String(Token);
  if (!CompanyList.empty()) w.Key("company_list").List(CompanyList);
  w.EndObject();
}

Status UserInfo::FromJson(const nlohmann::json& j) {
  return json::ObjectReader(j, "UserInfo")
      .Field("id", Id)
      .Field("create_time", CreateTime)
      .Field("external_id", UserId)
      .Field("name", Name)
      .Field("username", UserName)
      .Field("icon", Icon)
      .Field("telephone", Telephone)
      .Field("emailbox", Email)
      .Field("status", Status)
      .Field("token", Token)
      .Field("company_list", CompanyList)
      .status();
}

void CompanyInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("create_time").Time(CreateTime);
  w.Key("name").String(Name);
  w.Key("user_id").Int(UserId);
  w.Key("company_id").Int(CompanyId);
  w.Key("company_name").String(CompanyName);
  w.Key("tax_code").String(TaxCode);
  w.Key("watch_folder").String(WatcherFolder);
  if (!Signature.empty()) w.Key("sig").String(Signature);
  w.EndObject();
}

void LocalCompanyInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("name").String(Name);
  w.Key("company_id").Int(CompanyId);
  w.Key("start_time").Time(StartTime);
  w.Key("end_time").Time(EndTime);
  w.EndObject();
}

void LocalUserInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("user_id").Int(UserId);
  w.Key("name").String(Name);
  w.Key("username").String(UserName);
  w.Key("icon").String(Icon);
  w.Key("telephone").String(Telephone);
  w.Key("emailbox").String(Email);
  w.Key("token").String(Token);
  w.Key("CompanyList");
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
  s.Int("Id", user.Id)
      .Time("CreateTime", user.CreateTime)
      .Int("UserId", user.UserId)
      .Text("Name", user.Name)
      .Text("UserName", user.UserName)
      .Text("Icon", user.Icon)
      .Text("Telephone", user.Telephone)
      .Text("Emailbox", user.Email)
      .Int("Status", user.Status);
  std::string companies = "[]model.CompanyUserInfo{";
  for (size_t i = 0; i < user.CompanyList.size(); ++i) {
    if (i > 0) companies += ", ";
    companies += GoFields(user.CompanyList[i]).Sharp();
  }
  companies += "}";
  s.Raw("CompanyList", companies);
  return s.Sharp();
}

}  // namespace tally::model
