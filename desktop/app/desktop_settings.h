// Installation settings of the desktop program: the optional file "velmora.conf" beside it, in
// the same "key = value" form as tallyd.conf. Every key has a default.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tally::desktop {

struct DesktopSettings {
  std::string service_host = "localhost";
  int service_port = 25379;
  std::string cert_dir = "cert";  // "ca.crt", "client.pem", "client.key"; relative to the program
  // Addresses and the hotline the page shows.
  std::string login_url = "https://www.velmora-invoice.cn/login";
  std::string website_url = "https://www.velmora-invoice.cn";
  std::string console_url = "https://console.velmora-invoice.cn";
  std::string help_url = "https://www.velmora-invoice.cn/help/rpa-recognised-files";
  std::string download_url = "https://console.velmora-invoice.cn/download";
  std::string hotline = "400-820-0000";

  std::filesystem::path base_dir;  // the program's folder

  std::filesystem::path CertDir() const;
};

// Parses the text of a settings file; `origin` names the file in error messages. Unknown keys
// are reported on standard output and skipped.
Result<DesktopSettings> ParseDesktopSettings(std::string_view text, const std::string& origin,
                                             const std::filesystem::path& base_dir);

// Reads `base_dir`/velmora.conf; a missing file gives the defaults.
Result<DesktopSettings> LoadDesktopSettings(const std::filesystem::path& base_dir);

}  // namespace tally::desktop
