/*
 * Fills DesktopSettings from "key = value" text through a table that maps each key to a setter,
 * which ApplyConfigLines applies line by line. LoadDesktopSettings reads the file beside the
 * program and falls back to defaults when it is absent. base_dir is set in both paths so that
 * CertDir can resolve a relative cert_dir.
 */
#include "desktop/app/desktop_settings.h"

#include <functional>
#include <map>
#include <optional>

#include "common/config_lines.h"
#include "common/http_client/diagnostics.h"

namespace tally::desktop {
namespace {

using Setter = SettingSetter<DesktopSettings>;

// Addresses the page opens in the user's browser: web addresses only.
Setter WebAddress(std::string DesktopSettings::*field) {
  return [field](DesktopSettings& s, std::string_view v) {
    if (!v.starts_with("https://") && !v.starts_with("http://")) {
      return std::string("not an http(s) address");
    }
    s.*field = std::string(v);
    return std::string();
  };
}

const SettingSetters<DesktopSettings>& Setters() {
  // The table is built on first use and never freed, so it stays valid even during static
  // destruction.
  static const auto* setters = new SettingSetters<DesktopSettings>{
      {"service_host", TextSetting(&DesktopSettings::service_host)},
      {"service_port", PortSetting(&DesktopSettings::service_port)},
      {"cert_dir", TextSetting(&DesktopSettings::cert_dir)},
      {"login_url", WebAddress(&DesktopSettings::login_url)},
      {"website_url", WebAddress(&DesktopSettings::website_url)},
      {"console_url", WebAddress(&DesktopSettings::console_url)},
      {"help_url", WebAddress(&DesktopSettings::help_url)},
      {"download_url", WebAddress(&DesktopSettings::download_url)},
      {"hotline", TextSetting(&DesktopSettings::hotline)},
  };
  return *setters;
}

}  // namespace

std::filesystem::path DesktopSettings::CertDir() const {
  std::filesystem::path p(cert_dir);
  // With cert_dir "cert" and base_dir "/opt/v" this gives "/opt/v/cert"; an absolute cert_dir is
  // kept as it is.
  return p.is_absolute() ? p : base_dir / p;
}

Result<DesktopSettings> ParseDesktopSettings(std::string_view text, const std::string& origin,
                                             const std::filesystem::path& base_dir) {
  DesktopSettings settings;
  settings.base_dir = base_dir;
  Status parsed = ApplyConfigLines(text, origin, Setters(), settings,
                                   [](const std::string& line) { http::PrintLine(line); });
  if (!parsed) return parsed.error();
  return settings;
}

Result<DesktopSettings> LoadDesktopSettings(const std::filesystem::path& base_dir) {
  const std::filesystem::path path = base_dir / "velmora.conf";
  Result<std::optional<std::string>> text = ReadConfigFile(path);
  if (!text) return text.error();
  // An empty optional means there is no file and gives the defaults; a read failure was already
  // returned as an error above.
  if (!text->has_value()) {
    DesktopSettings defaults;
    defaults.base_dir = base_dir;
    return defaults;
  }
  return ParseDesktopSettings(**text, path.string(), base_dir);
}

}  // namespace tally::desktop
