// Installation settings of the service: the optional file "tallyd.conf" in the base directory.
// Plain "key = value" lines; a line whose first non-blank character is '#' is a comment; unknown keys are logged and ignored; a
// malformed line or value is an error naming the file, the line and the key. Every key has a
// default, and the defaults give the product's standard behaviour.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tally {

struct Settings {
  std::string platform_host = "api.velmora-invoice.cn";
  int platform_port = 5443;
  int api_port = 25379;
  int launcher_port = 52033;
  // The address both HTTPS listeners bind to, a numeric IPv4 or IPv6 address: loopback by
  // default (the desktop program and the launcher's page reach them as 127.0.0.1); "::"
  // (IPv6 and IPv4) or "0.0.0.0" opens them to the network.
  std::string listen_address = "127.0.0.1";
  // Connections the local API's listener keeps open at once; a full listener closes an idle
  // one (one still in its TLS handshake first) to take a new client.
  int64_t max_connections_per_listener = 1024;
  // The same for the launcher's listener, which any local process or web page can reach and
  // which serves one browser tab at a time: far below the local API's.
  int64_t launcher_max_connections = 64;
  // Seconds a new connection has to finish its TLS handshake.
  int tls_handshake_deadline_seconds = 10;
  // Seconds one write to a client (an answer) may take; a client that does not read its
  // answer is closed then. An established connection has no read or idle time-out.
  int http_write_deadline_seconds = 30;
  std::string launcher_host = "rpa.velmora-invoice.cn";
  // The web origins whose pages may use the launcher endpoint (comma-separated, each
  // "scheme://host[:port]"; an empty value lets no page launch). Unset, the platform's own pages:
  // see AllowedLauncherOrigins.
  std::optional<std::vector<std::string>> launcher_allowed_origins;
  std::string local_cert_dir = "localhost";
  std::string platform_cert_dir = "prdcert";
  std::string launcher_cert_dir = "webhost";
  std::string registry_root = "/etc/tallyd/registry";
  std::string hosts_file = "/etc/hosts";
  // Where the launcher starts the desktop program: empty asks systemd-logind for the active
  // session; otherwise a file that names the session (tests, kiosks without logind).
  std::string session_file;
  std::string unit_dir = "/etc/systemd/system";
  // Program run for service-manager commands (start, stop, status); tests point it elsewhere.
  std::string systemctl = "systemctl";
  // The program `tallyd install` makes the unpacking user with (extract_user).
  std::string useradd = "useradd";
  // Hardware identity sources (files, read without starting a process).
  std::string board_serial_file = "/sys/class/dmi/id/board_serial";
  std::string cpuinfo_file = "/proc/cpuinfo";
  // Stands in for the board serial where the firmware reports none (containers, many
  // virtual machines): the installation's systemd machine identifier.
  std::string machine_id_file = "/etc/machine-id";
  // Secrets and format texts of the token, the device identifier and the database key.
  // Each has its fixed width; a value of another shape is refused at load time.
  std::string token_secret = "Vq7tallyD!k2Pz9@mW4xRs";  // 22 printable ASCII characters
  std::string device_separator = "-@zqt@-";             // 7 ASCII characters
  std::string db_key_format_1 = "tl@%s|%s!kq";          // 11 characters, two %s
  std::string db_key_format_2 = "%s*zq*%s~";            // 9 characters, two %s
  std::string maker_domain = "velmora-invoice.cn";
  // Whole-request time-out of platform calls, in seconds.
  int platform_timeout_seconds = 60;
  // An upload that fails for a passing reason (no answer, HTTP 5xx, HTTP 429) is tried again,
  // up to `upload_attempts` attempts in all (1 never retries); before each new attempt it waits
  // a random time up to a ceiling that starts at the first delay and doubles after each
  // attempt, never above the cap: by default 10, 20 and 30 s at most, within about a minute.
  // A refusal by the platform is final at once.
  int64_t upload_attempts = 4;
  int64_t upload_retry_first_delay_ms = 10000;
  int64_t upload_retry_max_delay_ms = 30000;
  // What one archive may unpack to; an archive over any limit fails to unpack. Sized for
  // invoice archives (PDF, OFD, XML files of kilobytes to a few megabytes) with a wide margin.
  int64_t extract_max_total_bytes = int64_t{2} << 30;  // all its files together: 2 GiB
  int64_t extract_max_entry_bytes = int64_t{512} << 20;  // one file: 512 MiB
  int64_t extract_max_entries = 10000;  // entries of every kind, folders and links included
  // Bytes written per packed byte of one entry, checked once the entry has passed 1 MiB.
  int64_t extract_max_ratio = 200;
  // Each archive is unpacked by a process of its own that runs as this unprivileged user
  // (empty: "_tally-extract", which the installation makes, or "nobody" where it is missing),
  // within a wall-clock deadline and an address-space limit.
  std::string extract_user;
  int extract_timeout_seconds = 300;
  int64_t extract_max_memory_bytes = int64_t{2} << 30;
  // 1: archives named "fault-..." make the unpacking process misbehave on purpose, for the
  // tests (sandboxed_extraction.h). Left out of the administrator's documentation; only root,
  // who writes this file, can turn it on.
  int64_t extract_fault_switch = 0;

  // Folders that are never watched, with everything under them: "/" is the root folder
  // alone, an entry ending in "*" every name it begins. The service's base folder is added.
  std::vector<std::string> refused_watch_folders = {
      "/", "/etc", "/usr", "/bin", "/sbin", "/lib*", "/boot", "/dev", "/proc", "/sys", "/run",
      "/var/lib", "/root"};

  // Seconds between two listings of a watched folder that is polled: one on a network or FUSE
  // file system (whose changes made elsewhere the system never reports) or one the system has
  // no room left to watch. A file there is handed on once it has stayed unchanged for the
  // settle time (3 s) plus this interval.
  int watch_poll_interval_seconds = 10;

  // The folder the settings were read from; relative paths below resolve against it.
  std::filesystem::path base_dir;

  // `dir` made absolute against the base directory when it is relative.
  std::filesystem::path Resolve(const std::string& dir) const;

  // `launcher_allowed_origins` when set, else the platform's web pages, "https://www.<maker_domain>"
  // and "https://console.<maker_domain>"; each in canonical form (web_origin.h).
  std::vector<std::string> AllowedLauncherOrigins() const;
};

// Reads `base_dir`/tallyd.conf; a missing file gives the defaults.
Result<Settings> LoadSettings(const std::filesystem::path& base_dir);

// Parses the text of a settings file; `origin` names the file in error messages.
Result<Settings> ParseSettings(std::string_view text, const std::string& origin,
                               const std::filesystem::path& base_dir);

}  // namespace tally
