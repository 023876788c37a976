// The command line of velmora, read the way Go's flag package reads it (the launcher and the
// users' shortcuts write it that way): "-t value", "-t=value", "--t value"; a later option
// overrides an earlier one; parsing stops at the first argument that is not an option or after
// "--"; "-h" and "-help" ask for the usage text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally::desktop {

struct CommandLine {
  std::string ticket;       // -t: the launch ticket (a session token, for starts by hand)
  bool automation = false;  // -automation: allow WebDriver to drive the window (tests only)
};

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  CommandLine options;
  // For kHelp and kError: what goes to standard error (the error line, then the usage text).
  std::string message;
  // The exit status for kHelp (0) and kError (2).
  int exit_status = 0;
};

// `program` is argv[0] (named in the usage text); `args` are the arguments after it.
ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option.
std::string UsageText(std::string_view program);

// The environment variable by which tallyd's launcher hands over the session token: unlike a
// command line, a process's environment is readable by its own user and root only.
inline constexpr char kTokenVariable[] = "VELMORA_TOKEN";

// The token handed over in kTokenVariable, empty when there is none. The variable is removed
// from the environment, so that the processes the window starts do not inherit it; call it
// before any other thread runs.
std::string TakeHandedOverToken();

// True when `args` ask for automation, read before the window exists (the option itself is
// parsed again, with the rest, by the start hook).
bool AsksForAutomation(const std::vector<std::string>& args);

}  // namespace tally::desktop
