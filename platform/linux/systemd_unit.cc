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
  std::string exec =
      QuoteExecWord(std::filesystem::path(config.executable).lexically_normal().string());
  for (const auto& arg : config.arguments) {
    exec.push_back(' ');
    exec += QuoteExecWord(arg);
  }
  std::string text = fmt::format(
      "[Unit]\n"
      "Description={}\n"
      // systemd has one title; the longer text is kept in a key systemd ignores.
      "X-Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      // Only the service's own process is stopped: programs it started for the logged-on
      // user outlive it, as they do under the Windows service manager.
      "KillMode=process\n",
      UnitValue(config.display_name), UnitValue(config.description), exec);
  if (config.auto_start) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

}  // namespace tally::platform
