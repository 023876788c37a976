// The service's plain JSON text of a value: no HTML escaping (<, > and & stay as they are),
// followed by one line feed. Used where a record becomes text for a log line or for decoding
// into another record.
#pragma once

#include <string>

#include "common/json/writer.h"
#include "common/result.h"

namespace tally::json {

// Fails with "cannot SafeMarshal a nil object to json string" when `value` is absent.
Result<std::string> PlainJsonText(const Payload& value);

}  // namespace tally::json
