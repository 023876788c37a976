#include "desktop/app/desktop_settings.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "common/config_lines.h"
#include "common/http_client/diagnostics.h"

namespace tally::desktop {
namespace {

using Setter = std::function<std::string(DesktopSettings&, std::string_view)>;

Setter Text(std::string DesktopSettings::*field) {
  return [field](DesktopSettings& s, std::string_view v) {
    if (v.empty()) return std::string("empty value");
    s.*field = std::string(v);
    return std::string();
  };
}

Setter Port(int DesktopSettings::*field) {
  return [field](DesktopSettings& s, std::string_view v) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 65535) {
      return std::string("not a port number (1-65535)");
    }
    s.*field = n;
    return std::string();
  };
}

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

const std::map<std::string, Setter, std::less<>>& Setters() {
  static const auto* setters = new std::map<std::string, Setter, std::less<>>{
      {"service_host", Text(&DesktopSettings::service_host)},
      {"service_port", Port(&DesktopSettings::service_port)},
      {"cert_dir", Text(&DesktopSettings::cert_dir)},
      {"login_url", WebAddress(&DesktopSettings::login_url)},
      {"website_url", WebAddress(&DesktopSettings::website_url)},
      {"console_url", WebAddress(&DesktopSettings::console_url)},
      {"help_url", WebAddress(&DesktopSettings::help_url)},
      {"download_url", WebAddress(&DesktopSettings::download_url)},
      {"hotline", Text(&DesktopSettings::hotline)},
  };
  return *setters;
}

}  // namespace

std::filesystem::path DesktopSettings::CertDir() const {
  std::filesystem::path p(cert_dir);
  return p.is_absolute() ? p : base_dir / p;
}

Result<DesktopSettings> ParseDesktopSettings(std::string_view text, const std::string& origin,
                                             const std::filesystem::path& base_dir) {
  DesktopSettings settings;
  settings.base_dir = base_dir;
  Status parsed = ParseConfigLines(
      text, origin,
      [&settings](std::string_view key, std::string_view value) -> std::optional<std::string> {
        auto it = Setters().find(key);
        if (it == Setters().end()) return std::nullopt;
        return it->second(settings, value);
      },
      [](const std::string& line) { http::PrintLine(line); });
  if (!parsed) return parsed.error();
  return settings;
}

Result<DesktopSettings> LoadDesktopSettings(const std::filesystem::path& base_dir) {
  const std::filesystem::path path = base_dir / "velmora.conf";
  Result<std::optional<std::string>> text = ReadConfigFile(path);
  if (!text) return text.error();
  if (!text->has_value()) {
    DesktopSettings defaults;
    defaults.base_dir = base_dir;
    return defaults;
  }
  return ParseDesktopSettings(**text, path.string(), base_dir);
}

}  // namespace tally::desktop
