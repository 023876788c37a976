// The text of the systemd unit that installs a service. Pure functions; Linux only.
#pragma once

#include <string>
#include <string_view>

#include "platform/service_host.h"

namespace tally::platform {

// One word of an ExecStart= line: double-quoted when empty or holding white space, quotes,
// backslashes, semicolons or control characters (with C escapes inside the quotes); '%' and
// '$' always doubled so that systemd expands neither specifiers nor variables.
std::string QuoteExecWord(std::string_view word);

// A free-text value (Description=): specifiers doubled, line breaks and other control
// characters turned into spaces so the value stays on its line.
std::string UnitValue(std::string_view text);

// The whole unit file: a notify service started by the system at boot when auto_start. The
// executable's path is taken in its normal form.
std::string UnitFileText(const ServiceConfig& config);

}  // namespace tally::platform
