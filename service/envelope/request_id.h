// Request identifiers: an endpoint's label, a separator ('@' or '-') and the nanoseconds
// within the current second of the wall clock, e.g. "appLogin@123456789". Used in log lines
// and as the answer's requestid; not unique across seconds, and nothing relies on it.
#pragma once

#include <string>
#include <string_view>

namespace tally::envelope {

std::string MakeRequestId(std::string_view label, char separator = '@');

}  // namespace tally::envelope
