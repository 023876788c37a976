// The platform's release notice: the payload of its version-check answer and of every
// platform answer with code 10008 (a newer desktop program is required).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/json/writer.h"
#include "common/result.h"
#include "common/timestamp.h"

namespace tally::model {

struct AppReleaseNotify {
  Timestamp ReleaseTime{};   // "release_time"
  bool ForceUpdate = false;  // "force_update"
  std::string NewVersion{};  // "new_version": the newest released version
  std::string Version{};     // "version": the version of this client
  std::string PageUrl{};     // "page_url": where the new version is offered
  std::string Description{};

  void ToJson(json::Writer& w) const;
  tally::Status FromJson(const nlohmann::json& j);
};

}  // namespace tally::model
