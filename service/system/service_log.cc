#include "service/system/service_log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/log.h"
#include "service/system/paths.h"

namespace tally::sys {

void OpenServiceLog(const std::string& base_dir) {
  std::string path = (std::filesystem::path(base_dir) / "rpa.log").string();
  if (!Log::Get().OpenFile(path)) {
    std::string line = Log::DatePrefix() + "fail to create rpa.log file!\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

void OpenServiceLog() { OpenServiceLog(GetCurrentAbPath()); }

}  // namespace tally::sys
