#include "service/model/release_notice.h"

#include "common/json/decode.h"

namespace tally::model {

void AppReleaseNotify::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("release_time").Time(ReleaseTime);
  w.Key("force_update").Bool(ForceUpdate);
  w.Key("new_version").String(NewVersion);
  w.Key("version").String(Version);
  w.Key("page_url").String(PageUrl);
  w.Key("description").String(Description);
  w.EndObject();
}

Status AppReleaseNotify::FromJson(const nlohmann::json& j) {
  return json::ObjectReader(j, "AppReleaseNotify")
      .Field("release_time", ReleaseTime)
      .Field("force_update", ForceUpdate)
      .Field("new_version", NewVersion)
      .Field("version", Version)
      .Field("page_url", PageUrl)
      .Field("description", Description)
      .status();
}

}  // namespace tally::model
