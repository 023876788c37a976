// Runs a program with an argument vector (no shell) and collects what it writes. Linux only.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace tally::platform {

struct CommandOutput {
  int exit_status = 0;  // the exit code; 128 + the signal number when a signal ended it
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH when it has no slash) with standard input from /dev/null,
// default signal dispositions and an empty signal mask, and no other inherited descriptors.
// Fails only when the program cannot be started; a non-zero exit is in the output.
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv);

// "prog arg1 arg2" for messages.
std::string CommandText(const std::vector<std::string>& argv);

}  // namespace tally::platform
