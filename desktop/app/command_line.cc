/*
 * Parses the program's arguments the way Go's flag package does into a ParsedCommandLine, and
 * takes the handed-over session token out of the environment. ParseCommandLine walks the arguments
 * once, stops at the first non-option or "--", and returns as soon as it meets a help request or
 * an error. Failed and UsageText build the message for those two outcomes. AsksForAutomation runs
 * the same parser, so the early check agrees with the full parse made later.
 */
#include "desktop/app/command_line.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

namespace tally::desktop {
namespace {

// "1", "t", "T", "TRUE", "true", "True" and their false forms, as Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view v) {
  // Only these exact spellings are accepted; "yes" or "on" give nullopt, which the caller reports
  // as an invalid boolean.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Every error outcome exits with status 2 and carries the error line first, then the usage text.
ParsedCommandLine Failed(std::string_view program, const std::string& error) {
  ParsedCommandLine parsed;
  parsed.outcome = ParsedCommandLine::Outcome::kError;
  parsed.exit_status = 2;
  parsed.message = error + "\n" + UsageText(program);
  return parsed;
}

}  // namespace

std::string UsageText(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -automation\n"
      "    \tallow WebDriver automation of the window (tests only)\n"
      "  -t string\n"
      "    \tInput rpa app ticket\n",
      program);
}

ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing; arguments after it, even
    // "-x", are ignored rather than rejected.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // Once one or two dashes are stripped, a name that starts with another dash ("---t") or with
    // "=" ("-=a") is bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failed(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Only the first "=" splits: "--t=a=b" gives the name "t" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "t") {
      if (!value) {
        // Without "=", -t takes the next argument whole even when it looks like an option, so "-t
        // -x" sets the ticket to "-x".
        if (i + 1 >= args.size()) return Failed(program, "flag needs an argument: -t");
        value = args[++i];
      }
      parsed.options.ticket = *value;
    } else if (name == "automation") {
      // A bare "-automation" means true; a value given with "=" must be one of ParseBool's
      // spellings.
      std::optional<bool> on = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!on) {
        return Failed(program, fmt::format("invalid boolean value \"{}\" for -{}: parse error",
                                           *value, name));
      }
      parsed.options.automation = *on;
    } else if (name == "h" || name == "help") {
      parsed.outcome = ParsedCommandLine::Outcome::kHelp;
      parsed.exit_status = 0;
      parsed.message = UsageText(program);
      return parsed;
    } else {
      return Failed(program, "flag provided but not defined: -" + name);
    }
  }
  return parsed;
}

std::string TakeHandedOverToken() {
  const char* value = std::getenv(kTokenVariable);
  std::string token = value != nullptr ? value : "";
  // The variable is removed whether or not it was set; a missing variable gives an empty token.
  unsetenv(kTokenVariable);
  return token;
}

bool AsksForAutomation(const std::vector<std::string>& args) {
  // The program name only feeds the usage text, which is discarded here; a help or error outcome
  // counts as no automation.
  ParsedCommandLine parsed = ParseCommandLine("velmora", args);
  return parsed.outcome == ParsedCommandLine::Outcome::kRun && parsed.options.automation;
}

}  // namespace tally::desktop
