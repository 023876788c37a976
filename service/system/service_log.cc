/*
 * Opens rpa.log in the given base directory, or in GetCurrentAbPath(), as the log of Log::Get();
 * any open failure becomes a kIo error with a fixed message.
 */
#include "service/system/service_log.h"

#include <filesystem>

#include "common/log.h"
#include "service/system/paths.h"

namespace tally::sys {

Status OpenServiceLog(const std::string& base_dir) {
  std::string path = (std::filesystem::path(base_dir) / "rpa.log").string();
  if (Status opened = Log::Get().OpenFile(path); !opened) {
    return MakeError(ErrorKind::kIo, "fail to create rpa.log file!");
  }
  return Ok();
}

Status OpenServiceLog() { return OpenServiceLog(GetCurrentAbPath()); }

}  // namespace tally::sys
