// Text forms of outgoing requests: URL form encoding and canonical header names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tally::http {

// Header name to its values; the request carries the first value of each name.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Form field name to its values, each sent as its own pair.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Percent-encoding of one form name or value: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte becomes "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Percent-decoding, the inverse of QueryEscape: "%XX" gives its byte, and with `plus_is_space`
// (query strings and forms, not paths) "+" gives a blank. A "%" without two hex digits after
// it is an error.
Result<std::string> Unescape(std::string_view text, bool plus_is_space);

// "a=1&b=x+y": names in ascending byte order, a name with several values repeated once per
// value in list order, names and values escaped with QueryEscape.
std::string EncodeForm(const FormValues& values);

// "content-TYPE" -> "Content-Type": the first letter and every letter after a hyphen in upper
// case, the others in lower case. A name holding a byte that is not allowed in header names
// is returned unchanged (it is refused when the request is sent).
std::string CanonicalHeaderKey(std::string_view name);

// A header name is a non-empty token (RFC 9110); a value holds no control character except
// horizontal tab, so neither can end the header line early.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace tally::http
