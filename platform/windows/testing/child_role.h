// Test programs that start themselves again as a second process (a service under the service
// manager, a program in the user's session, a lock holder) run a named child role instead of
// the tests: "<program> --child <role> <args...>".
#pragma once

#include <string>
#include <vector>

namespace tally::platform::testing {

using ChildRole = int (*)(const std::vector<std::string>& args);

// Registers `role` under `name`; used through a namespace-scope object in a test file.
struct RegisterChildRole {
  RegisterChildRole(const char* name, ChildRole role);
};

// The command line that starts this program in `role` with `args` (each quoted as needed).
std::wstring ChildCommandLine(const std::string& role, const std::vector<std::string>& args);

}  // namespace tally::platform::testing
