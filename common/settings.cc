/*
 * Validates and stores the service's configuration. A static table maps each config key to a
 * setter, which checks the value's text and, if it fits, writes one Settings field; the setter
 * returns an empty string on success and a reason otherwise. ParseSettings starts from a default
 * Settings with base_dir set and hands the text and table to ApplyConfigLines. LoadSettings reads
 * tallyd.conf under base_dir and falls back to defaults when there is no text.
 */
#include "common/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "common/config_lines.h"
#include "common/log.h"
#include "common/web_origin.h"
#include "platform/plain_files.h"

namespace tally {
namespace {

bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    // Every byte outside space to tilde is rejected. Where char is signed, bytes of 0x80 and above
    // are negative and fail the first test, so non-ASCII text is refused either way.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

size_t CountPlaceholders(std::string_view s) {
  size_t n = 0;
  // The search resumes two bytes past each match, so matches never overlap: %s%s counts 2 and %%s
  // counts 1.
  for (size_t i = s.find("%s"); i != std::string_view::npos; i = s.find("%s", i + 2)) ++n;
  return n;
}

using Setter = SettingSetter<Settings>;

Setter IpAddress(std::string Settings::*field) {
  return [field](Settings& s, std::string_view v) {
    const std::string text(v);
    // Only a numeric address passes; a host name is refused, and the field keeps its previous
    // value.
    if (!platform::IsNumericIpAddress(text)) {
      return std::string("not a numeric IPv4 or IPv6 address");
    }
    s.*field = text;
    return std::string();
  };
}

Setter FixedWidth(std::string Settings::*field, size_t width, size_t placeholders) {
  return [=](Settings& s, std::string_view v) {
    // Example: db_key_format_1 needs exactly 11 printable characters holding exactly two %s, such
    // as ab%scd%sefg. With placeholders 0, as for token_secret, only the width and the character
    // range are checked.
    if (v.size() != width || !IsPrintableAscii(v)) {
      return fmt::format("must be {} printable ASCII characters", width);
    }
    if (placeholders > 0 && CountPlaceholders(v) != placeholders) {
      return fmt::format("must hold {} %s placeholders", placeholders);
    }
    s.*field = std::string(v);
    return std::string();
  };
}

// Comma-separated absolute paths.
Setter PathList(std::vector<std::string> Settings::*field) {
  return [field](Settings& s, std::string_view v) {
    std::vector<std::string> paths;
    // start runs up to v.size() inclusive, so the last item is checked too. An empty value, an
    // empty item between commas or a trailing comma fails the leading '/' test. Example: "/a, /b"
    // trims to /a and /b.
    for (size_t start = 0; start <= v.size();) {
      size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      std::string_view item = v.substr(start, comma - start);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item.empty() || item.front() != '/') return std::string("not a list of absolute paths");
      paths.emplace_back(item);
      start = comma + 1;
    }
    // The field is replaced only after every item has passed.
    s.*field = std::move(paths);
    return std::string();
  };
}

// Comma-separated web origins, kept in canonical form; an empty value is an empty list.
Setter OriginList(std::optional<std::vector<std::string>> Settings::*field) {
  return [field](Settings& s, std::string_view v) {
    std::vector<std::string> origins;
    // The !v.empty() guard makes an empty value an engaged empty list, unlike an unset key.
    // AllowedLauncherOrigins then allows no origin rather than the defaults.
    for (size_t start = 0; !v.empty() && start <= v.size();) {
      size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      std::string_view item = v.substr(start, comma - start);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      std::optional<std::string> origin = CanonicalWebOrigin(item);
      if (!origin) {
        return fmt::format("\"{}\" is not a web origin (scheme://host[:port])", item);
      }
      origins.push_back(std::move(*origin));
      start = comma + 1;
    }
    s.*field = std::move(origins);
    return std::string();
  };
}

Setter Seconds(int Settings::*field) {
  // Passes NumberSetting the range 1 to INT32_MAX with a fixed message, so zero lies outside it.
  return NumberSetting(field, 1, INT32_MAX, "not a positive number of seconds");
}

Setter PositiveCount(int64_t Settings::*field) {
  return NumberSetting(field, 1, INT64_MAX, "not a positive whole number");
}

const SettingSetters<Settings>& Setters() {
  // The table is built once, on the first call, through the thread-safe initialisation of a
  // function-local static. It is allocated and never freed, so it stays valid during static
  // destruction.
  static const auto* setters = new SettingSetters<Settings>{
      {"platform_host", TextSetting(&Settings::platform_host)},
      {"platform_port", PortSetting(&Settings::platform_port)},
      {"api_port", PortSetting(&Settings::api_port)},
      {"launcher_port", PortSetting(&Settings::launcher_port)},
      {"launcher_host", TextSetting(&Settings::launcher_host)},
      {"launcher_allowed_origins", OriginList(&Settings::launcher_allowed_origins)},
      {"listen_address", IpAddress(&Settings::listen_address)},
      {"max_connections_per_listener",
       NumberSetting(&Settings::max_connections_per_listener, 1, 1 << 20,
                     "not a number of connections (1-1048576)")},
      {"launcher_max_connections", NumberSetting(&Settings::launcher_max_connections, 1, 1 << 20,
                                                 "not a number of connections (1-1048576)")},
      {"tls_handshake_deadline_seconds", Seconds(&Settings::tls_handshake_deadline_seconds)},
      {"http_write_deadline_seconds", Seconds(&Settings::http_write_deadline_seconds)},
      {"local_cert_dir", TextSetting(&Settings::local_cert_dir)},
      {"platform_cert_dir", TextSetting(&Settings::platform_cert_dir)},
      {"launcher_cert_dir", TextSetting(&Settings::launcher_cert_dir)},
      {"registry_root", TextSetting(&Settings::registry_root)},
      {"hosts_file", TextSetting(&Settings::hosts_file)},
      {"session_file", TextSetting(&Settings::session_file)},
      {"unit_dir", TextSetting(&Settings::unit_dir)},
      {"systemctl", TextSetting(&Settings::systemctl)},
      {"useradd", TextSetting(&Settings::useradd)},
      {"board_serial_file", TextSetting(&Settings::board_serial_file)},
      {"cpuinfo_file", TextSetting(&Settings::cpuinfo_file)},
      {"machine_id_file", TextSetting(&Settings::machine_id_file)},
      {"token_secret", FixedWidth(&Settings::token_secret, 22, 0)},
      {"device_separator", FixedWidth(&Settings::device_separator, 7, 0)},
      {"db_key_format_1", FixedWidth(&Settings::db_key_format_1, 11, 2)},
      {"db_key_format_2", FixedWidth(&Settings::db_key_format_2, 9, 2)},
      {"maker_domain", TextSetting(&Settings::maker_domain)},
      {"platform_timeout_seconds", Seconds(&Settings::platform_timeout_seconds)},
      {"upload_attempts",
       NumberSetting(&Settings::upload_attempts, 1, 100, "not a number of attempts (1-100)")},
      {"upload_retry_first_delay_ms",
       NumberSetting(&Settings::upload_retry_first_delay_ms, 0, 3600000,
                     "not a number of milliseconds (0-3600000)")},
      {"upload_retry_max_delay_ms", NumberSetting(&Settings::upload_retry_max_delay_ms, 0, 3600000,
                                                  "not a number of milliseconds (0-3600000)")},
      {"extract_max_total_bytes", PositiveCount(&Settings::extract_max_total_bytes)},
      {"extract_max_entry_bytes", PositiveCount(&Settings::extract_max_entry_bytes)},
      {"extract_max_entries", PositiveCount(&Settings::extract_max_entries)},
      {"extract_max_ratio", PositiveCount(&Settings::extract_max_ratio)},
      {"extract_user", TextSetting(&Settings::extract_user)},
      {"extract_timeout_seconds", Seconds(&Settings::extract_timeout_seconds)},
      {"extract_max_memory_bytes", PositiveCount(&Settings::extract_max_memory_bytes)},
      {"extract_fault_switch",
       NumberSetting(&Settings::extract_fault_switch, 0, 1, "not 0 or 1")},
      {"refused_watch_folders", PathList(&Settings::refused_watch_folders)},
      {"watch_poll_interval_seconds", Seconds(&Settings::watch_poll_interval_seconds)},
  };
  return *setters;
}

}  // namespace

std::filesystem::path Settings::Resolve(const std::string& dir) const {
  std::filesystem::path p(dir);
  // Example: with base_dir /etc/tally, certs resolves to /etc/tally/certs, while /var/certs is
  // returned as given.
  return p.is_absolute() ? p : base_dir / p;
}

std::vector<std::string> Settings::AllowedLauncherOrigins() const {
  if (launcher_allowed_origins) return *launcher_allowed_origins;
  std::vector<std::string> origins;
  for (const char* page_host : {"www.", "console."}) {
    std::optional<std::string> origin =
        CanonicalWebOrigin(fmt::format("https://{}{}", page_host, maker_domain));
    if (origin) origins.push_back(std::move(*origin));
  }
  return origins;
}

Result<Settings> ParseSettings(std::string_view text, const std::string& origin,
                               const std::filesystem::path& base_dir) {
  Settings settings;
  settings.base_dir = base_dir;
  // Each line ApplyConfigLines passes to the callback goes through TLOG with a "{}" format, so
  // braces in the line are written as text and not read as fmt placeholders.
  Status parsed = ApplyConfigLines(text, origin, Setters(), settings,
                                   [](const std::string& line) { TLOG("{}", line); });
  // On failure the partly filled settings are discarded and only the error is returned.
  if (!parsed) return parsed.error();
  return settings;
}

Result<Settings> LoadSettings(const std::filesystem::path& base_dir) {
  const std::filesystem::path path = base_dir / "tallyd.conf";
  Result<std::optional<std::string>> text = ReadConfigFile(path);
  // A read failure is returned unchanged.
  if (!text) return text.error();
  // With no text to read, the result is a default Settings with base_dir set, the same start
  // ParseSettings uses.
  if (!text->has_value()) {
    Settings defaults;
    defaults.base_dir = base_dir;
    return defaults;
  }
  // The config file's path is passed as the origin of its lines.
  return ParseSettings(**text, path.string(), base_dir);
}

}  // namespace tally
