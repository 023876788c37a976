#include "service/api/folder_records.h"

#include <fmt/format.h>

#include "common/json/decode.h"
#include "common/mask.h"
#include "service/model/go_syntax.h"

namespace tally::api {

void RespCompanyFolder::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("name").String(Name);
  w.Key("user_id").Int(UserId);
  w.Key("company_id").Int(CompanyId);
  w.Key("company_name").String(CompanyName);
  w.Key("tax_code").String(TaxCode);
  if (!WatcherFolders.empty()) {
    w.Key("watch_folders").BeginArray();
    for (const std::string& folder : WatcherFolders) w.String(folder);
    w.EndArray();
  }
  w.EndObject();
}

Status RespCompanyFolder::FromJson(const nlohmann::json& j) {
  return json::ObjectReader(j, "RespCompanyFolder")
      .Field("name", Name)
      .Field("user_id", UserId)
      .Field("company_id", CompanyId)
      .Field("company_name", CompanyName)
      .Field("tax_code", TaxCode)
      .Field("watch_folders", WatcherFolders)
      .status();
}

void CompanyFolder::ToJson(json::Writer& w) const {
  w.BeginObject();
  if (!Name.empty()) w.Key("name").String(Name);
  w.Key("user_id").Int(Uid);
  w.Key("company_id").Int(Cid);
  w.Key("company_name").String(CompanyName);
  w.Key("folder").String(Folder);
  w.Key("success").Bool(Success);
  w.Key("result").String(Result);
  w.EndObject();
}

std::string CompanyKey(int64_t company_id, int64_t user_id) {
  return fmt::format("c{}@u{}", company_id, user_id);
}

namespace {

template <typename T>
std::string PlusList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += PlusText(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string PlusText(const RespCompanyFolder& item) {
  std::string folders = "[";
  for (size_t i = 0; i < item.WatcherFolders.size(); ++i) {
    if (i > 0) folders += ' ';
    folders += item.WatcherFolders[i];
  }
  folders += "]";
  return model::GoStruct("api.RespCompanyFolder")
      .Text("Name", item.Name)
      .Int("UserId", item.UserId)
      .Int("CompanyId", item.CompanyId)
      .Text("CompanyName", item.CompanyName)
      .Text("TaxCode", item.TaxCode)
      .Raw("WatcherFolders", folders)
      .Plus();
}

std::string PlusText(const std::vector<RespCompanyFolder>& items) { return PlusList(items); }

std::string PlusText(const CompanyFolder& folder) {
  return model::GoStruct("api.CompanyFolder")
      .Text("Name", folder.Name)
      .Int("Uid", folder.Uid)
      .Int("Cid", folder.Cid)
      .Text("CompanyName", folder.CompanyName)
      .Text("SigStr", MaskSecret(folder.Signature))
      .Text("Folder", folder.Folder)
      .Raw("Success", folder.Success ? "true" : "false")
      .Text("Result", folder.Result)
      .Plus();
}

std::string PlusText(const model::CompanyUserInfo& c) { return model::GoFields(c).Plus(); }

std::string PlusText(const std::vector<model::CompanyUserInfo>& companies) {
  return PlusList(companies);
}

}  // namespace tally::api
