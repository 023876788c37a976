/*
 * Writes the folder records as JSON for answers, reads RespCompanyFolder back from a request body,
 * and builds each record's field-named log text. ToJson writes keys in a fixed order through
 * json::Writer. FromJson chains one ObjectReader field per member and returns the reader's status.
 * The PlusText overloads fill GoStruct builders, and PlusList joins their texts for vectors.
 */
#include "service/api/folder_records.h"

#include <fmt/format.h>

#include "common/json/decode.h"
#include "common/mask.h"
#include "service/model/go_syntax.h"
#include "service/model/wire_names.h"

namespace tally::api {

void RespCompanyFolder::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kName).String(Name);
  w.Key(wire::kUserId).Int(UserId);
  w.Key(wire::kCompanyId).Int(CompanyId);
  w.Key(wire::kCompanyName).String(CompanyName);
  w.Key(wire::kTaxCode).String(TaxCode);
  // The watch_folders key is written only when there is at least one folder, so a reader must not
  // count on it being present.
  if (!WatcherFolders.empty()) {
    w.Key(wire::kWatchFolders).BeginArray();
    for (const std::string& folder : WatcherFolders) w.String(folder);
    w.EndArray();
  }
  w.EndObject();
}

Status RespCompanyFolder::FromJson(const nlohmann::json& j) {
  return json::ObjectReader(j, "RespCompanyFolder")
      .Field(wire::kName, Name)
      .Field(wire::kUserId, UserId)
      .Field(wire::kCompanyId, CompanyId)
      .Field(wire::kCompanyName, CompanyName)
      .Field(wire::kTaxCode, TaxCode)
      .Field(wire::kWatchFolders, WatcherFolders)
      .status();
}

void CompanyFolder::ToJson(json::Writer& w) const {
  w.BeginObject();
  // Name is the only key here that can be left out; Signature is never written at all.
  if (!Name.empty()) w.Key(wire::kName).String(Name);
  w.Key(wire::kUserId).Int(Uid);
  w.Key(wire::kCompanyId).Int(Cid);
  w.Key(wire::kCompanyName).String(CompanyName);
  w.Key(wire::kFolder).String(Folder);
  w.Key(wire::kSuccess).Bool(Success);
  w.Key(wire::kResult).String(Result);
  w.EndObject();
}

std::string CompanyKey(int64_t company_id, int64_t user_id) {
  // Company 501 and user 10001 give "c501@u10001".
  return fmt::format("c{}@u{}", company_id, user_id);
}

namespace {

// Calls the PlusText overload for each item. Two items give "[{...} {...}]", and an empty vector
// gives "[]".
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
  // Folders are joined with single spaces and no quotes, so "a" and "b c" print as [a b c] and the
  // folder boundaries are lost. The result goes through Raw, not Text.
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
  // The signature is masked before it reaches the text and appears under the name SigStr.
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
