// The client's diagnostic lines, sent where its configuration says (see ClientConfig).
#pragma once

#include <string_view>

#include "common/http_client/client_config.h"

namespace tally::http {

// Writes `line` to the service log, or to standard output when the configuration asks for it.
void Diagnose(const ClientConfig& config, std::string_view line);

// Writes `line` to standard output whatever the configuration (lines meant for a console).
void PrintLine(std::string_view line);

// "<prefix> <error>": the prefix without its trailing blank, one blank, the error's text.
std::string PrefixedError(std::string_view prefix, std::string_view error);

}  // namespace tally::http
