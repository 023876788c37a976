// One company's folders as the page sends them to SetFolders, and as they go on to the service:
// exactly these four keys; anything else the page adds is dropped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/result.h"

namespace tally::desktop {

struct RpaFolder {
  std::string Name;                 // "name": always empty from the page
  int64_t UserId = 0;               // "user_id"
  int64_t CompanyId = 0;            // "company_id"
  std::vector<std::string> Folder;  // "watch_folders": absolute paths, may be empty

  Status FromJson(const nlohmann::json& j);
  void ToJson(json::Writer& w) const;  // "watch_folders" is always an array, never null
};

}  // namespace tally::desktop
