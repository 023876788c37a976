// The parts of a start in the user's session that need no session: what CreateProcessAsUserW
// is given to name the program, and the user's environment block. StartProcessAsCurrentUser
// puts them together with the session's token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "win_text.h"

namespace tally::platform::win {

// Each part left out stays null in the call.
struct ProcessCommand {
  std::optional<std::wstring> application;   // none: the command line's first word is run
  std::optional<std::wstring> command_line;  // none: the application's path alone
  std::optional<std::wstring> working_dir;   // none: the caller's
};

// The parts given; "create process as user: no program to start" when there is neither a
// program nor a command line.
Result<ProcessCommand> MakeProcessCommand(const std::string& app_path,
                                          const std::string& command_line,
                                          const std::string& working_dir);

// The environment of a program started with `token`: that user's own variables and none of
// the caller's, in the form CreateProcessAsUserW takes with CREATE_UNICODE_ENVIRONMENT
// ("NAME=value" strings, each ended by a NUL, the block by one more).
Result<std::wstring> UserEnvironmentBlock(HANDLE token);

// `block` (as UserEnvironmentBlock gives it) with each "NAME=value" of `extra` added, replacing
// a variable of the same name (names compared without regard to ASCII case, as Windows does).
std::wstring WithVariables(const std::wstring& block, const std::vector<std::string>& extra);

}  // namespace tally::platform::win
