/*
 * Converts the platform's release notice to and from JSON, one key per field; ToJson writes the
 * keys in declaration order.
 */
#include "service/model/release_notice.h"

#include "common/json/decode.h"
#include "service/model/wire_names.h"

namespace tally::model {

void AppReleaseNotify::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kReleaseTime).Time(ReleaseTime);
  w.Key(wire::kForceUpdate).Bool(ForceUpdate);
  w.Key(wire::kNewVersion).String(NewVersion);
  w.Key(wire::kVersion).String(Version);
  w.Key(wire::kPageUrl).String(PageUrl);
  w.Key(wire::kDescription).String(Description);
  w.EndObject();
}

Status AppReleaseNotify::FromJson(const nlohmann::json& j) {
  // Each key is read into its field in the same order, and the reader's combined status is the
  // result.
  return json::ObjectReader(j, "AppReleaseNotify")
      .Field(wire::kReleaseTime, ReleaseTime)
      .Field(wire::kForceUpdate, ForceUpdate)
      .Field(wire::kNewVersion, NewVersion)
      .Field(wire::kVersion, Version)
      .Field(wire::kPageUrl, PageUrl)
      .Field(wire::kDescription, Description)
      .status();
}

}  // namespace tally::model
