#include "desktop/app/rpa_folder.h"

#include "common/json/decode.h"

namespace tally::desktop {

Status RpaFolder::FromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return MakeError("json: cannot unmarshal " + std::string(json::KindName(j)) +
                     " into a folder record");
  }
  return json::ObjectReader(j, "RpaFolder")
      .Field("name", Name)
      .Field("user_id", UserId)
      .Field("company_id", CompanyId)
      .Field("watch_folders", Folder)
      .status();
}

void RpaFolder::ToJson(json::Writer& w) const {
  w.BeginObject().Key("name").String(Name).Key("user_id").Int(UserId);
  w.Key("company_id").Int(CompanyId).Key("watch_folders").BeginArray();
  for (const std::string& folder : Folder) w.String(folder);
  w.EndArray().EndObject();
}

}  // namespace tally::desktop
