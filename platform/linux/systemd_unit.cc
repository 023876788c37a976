#include "platform/linux/systemd_unit.h"

#include <fmt/format.h>

#include <filesystem>

namespace tally::platform {
namespace {

bool NeedsQuotes(std::string_view word) {
  if (word.empty()) return true;
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ';') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> QuotePathWord(std::string_view path) {
  std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (!normal.is_absolute()) return std::nullopt;
  std::string text = normal.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string out = "\"-";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') return std::nullopt;
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QuoteExecWord(std::string_view word) {
  const bool quote = NeedsQuotes(word);
  std::string out;
  if (quote) out.push_back('"');
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  if (quote) out.push_back('"');
  return out;
}

std::string UnitValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '%') {
      out += "%%";
    } else if (u < 0x20 || u == 0x7f) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // A trailing backslash would continue the value on the next line.
  if (!out.empty() && out.back() == '\\') out.push_back(' ');
  return out;
}

std::string UnitFileText(const ServiceConfig& config) {
  // systemd refuses an executable path with "." or ".." elements or doubled slashes.
  const std::string program =
      QuoteExecWord(std::filesystem::path(config.executable).lexically_normal().string());
  auto command_line = [&](const std::vector<std::string>& arguments) {
    std::string line = program;
    for (const auto& arg : arguments) {
      line.push_back(' ');
      line += QuoteExecWord(arg);
    }
    return line;
  };
  // '+': the step runs with full privileges, outside everything the unit confines below (the
  // hosts file in read-only /etc is rewritten whole and renamed into place).
  std::string pre_start;
  if (!config.pre_start_arguments.empty()) {
    pre_start = "ExecStartPre=+" + command_line(config.pre_start_arguments) + "\n";
  }
  std::string text = fmt::format(
      "[Unit]\n"
      "Description={}\n"
      // systemd has one title; the longer text is kept in a key systemd ignores.
      "X-Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "{}"
      "ExecStart={}\n"
      // Only the service's own process is stopped: programs it started for the logged-on
      // user outlive it, as they do under the Windows service manager.
      "KillMode=process\n"
      "\n"
      // Confinement. Users' home folders stay writable: the watched folders live there.
      "UMask=0077\n"  // the log, the store and extracted files are the service's alone
      "NoNewPrivileges=yes\n"
      "ProtectSystem=full\n"  // /usr, /boot and /etc read-only, but for the paths below
      "PrivateTmp=yes\n"
      // Kernel settings, modules, control groups, the host name, the personality, real-time
      // scheduling and set-id files are none of the service's business. The desktop program
      // it starts itself (when the user's own manager does not run) inherits the sandbox, so
      // nothing here touches devices, namespaces, system calls or executable memory, which its
      // web view needs.
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectHostname=yes\n"
      "LockPersonality=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "SystemCallArchitectures=native\n"
      // Two listeners of up to 1024 connections each, the store and the folder watches.
      "LimitNOFILE=65536\n"
      // What the service does as root, and no more:
      //   CAP_SETUID, CAP_SETGID: the desktop program is started as the session's user
      //     (setgroups, setgid, setuid), and the work in a user's watched folder is done with
      //     that user's file-system identity (setfsuid, setfsgid, the thread's groups);
      //   CAP_DAC_OVERRIDE: the folders root registered, whoever owns what is in them (it
      //     covers CAP_DAC_READ_SEARCH, which is left out);
      //   CAP_FOWNER: moving a user's archive out of a shared folder with the sticky bit;
      //   CAP_CHOWN: files the service makes for another owner keep that owner (a copied
      //     archive).
      //   CAP_SETPCAP: the process that unpacks an archive empties its capability bounding set
      //     before it drops to its unprivileged user (CAP_SETUID, CAP_SETGID, CAP_CHOWN serve it
      //     too: its identity, and its folder given to that user).
      // No CAP_KILL: the service signals no process of another user. No namespace or system call
      // is restricted here: that process makes a user namespace of its own, and filters its
      // system calls itself.
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_DAC_OVERRIDE CAP_FOWNER CAP_CHOWN "
      "CAP_SETPCAP\n",
      UnitValue(config.display_name), UnitValue(config.description), pre_start,
      command_line(config.arguments));
  for (const std::string& path : config.writable_paths) {
    // '-': a path that does not exist yet is no reason to fail the start.
    if (std::optional<std::string> word = QuotePathWord(path)) {
      text += "ReadWritePaths=" + *word + "\n";
    }
  }
  if (config.auto_start) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

}  // namespace tally::platform
