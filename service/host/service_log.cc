/*
 * Opens rpa.log under a base directory as the process-wide log and turns any open failure into one
 * fixed I/O error; the form without arguments uses GetCurrentAbPath().
 */
#include "service/host/service_log.h"

#include <filesystem>

#include "common/log.h"
#include "service/paths/paths.h"

namespace tally::host {

Status OpenServiceLog(const std::string& base_dir) {
  std::string path = (std::filesystem::path(base_dir) / "rpa.log").string();
  if (Status opened = Log::Get().OpenFile(path); !opened) {
    return MakeError(ErrorKind::kIo, "fail to create rpa.log file!");
  }
  return Ok();
}

Status OpenServiceLog() { return OpenServiceLog(paths::GetCurrentAbPath()); }

}  // namespace tally::host
