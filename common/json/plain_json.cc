/*
 * Writes a present payload with plain escaping and adds one line feed; an absent payload is an
 * error.
 */
#include "common/json/plain_json.h"

namespace tally::json {

Result<std::string> PlainJsonText(const Payload& value) {
  if (!value.present()) return MakeError("cannot SafeMarshal a nil object to json string");
  Writer w(Escape::kPlain);
  value.WriteTo(w);
  std::string text = w.Take();
  text.push_back('\n');
  return text;
}

}  // namespace tally::json
