// The text of the systemd unit that installs a service. Pure functions; Linux only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/service_host.h"

namespace tally::platform {

// One word of an ExecStart= line: double-quoted when empty or holding white space, quotes,
// backslashes, semicolons or control characters (with C escapes inside the quotes); '%' and
// '$' always doubled so that systemd expands neither specifiers nor variables.
std::string QuoteExecWord(std::string_view word);

// One path of ReadWritePaths=, in its normal form, quoted, '%' doubled and marked optional
// ("-"); nothing for a relative path or one with quotes, backslashes or control characters.
std::optional<std::string> QuotePathWord(std::string_view path);

// A free-text value (Description=): specifiers doubled, line breaks and other control
// characters turned into spaces so the value stays on its line.
std::string UnitValue(std::string_view text);

// The whole unit file: a notify service started by the system at boot when auto_start,
// confined to what the service does (see the file's text). The executable's path is taken
// in its normal form.
std::string UnitFileText(const ServiceConfig& config);

}  // namespace tally::platform
