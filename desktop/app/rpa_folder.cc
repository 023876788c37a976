/*
 * Decodes a company's folder record from the page's JSON into RpaFolder and writes it back out
 * with the same four wire keys.
 */
#include "desktop/app/rpa_folder.h"

#include "common/json/decode.h"
#include "desktop/app/wire_names.h"

namespace tally::desktop {

Status RpaFolder::FromJson(const nlohmann::json& j) {
  // A non-object is refused with its JSON kind named, before any field is read.
  if (!j.is_object()) {
    return MakeError("json: cannot unmarshal " + std::string(json::KindName(j)) +
                     " into a folder record");
  }
  return json::ObjectReader(j, "RpaFolder")
      .Field(wire::kName, Name)
      .Field(wire::kUserId, UserId)
      .Field(wire::kCompanyId, CompanyId)
      .Field(wire::kWatchFolders, Folder)
      .status();
}

void RpaFolder::ToJson(json::Writer& w) const {
  w.BeginObject().Key(wire::kName).String(Name).Key(wire::kUserId).Int(UserId);
  w.Key(wire::kCompanyId).Int(CompanyId).Key(wire::kWatchFolders).BeginArray();
  // An empty Folder still writes "[]", never null.
  for (const std::string& folder : Folder) w.String(folder);
  w.EndArray().EndObject();
}

}  // namespace tally::desktop
