// Where a logged-on user's runtime folder and session bus usually are (pam_systemd's layout).
#pragma once

#include <string>

namespace tally::platform {

inline std::string UserRuntimeDir(unsigned uid) { return "/run/user/" + std::to_string(uid); }

inline std::string SessionBusAddress(const std::string& runtime_dir) {
  return "unix:path=" + runtime_dir + "/bus";
}

}  // namespace tally::platform
