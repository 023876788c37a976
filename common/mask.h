// The one masking helper: every log line that could carry a secret (token, ticket, password,
// upload signature) passes it through one of these before it is written.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tally {

// The fixed text that stands for a secret in a log line.
inline constexpr std::string_view kSecretMask = "******";

// A secret as it may appear in a log line: always the fixed mask, whatever its length, so a
// line never tells how long the secret is. An empty secret stays empty (nothing to hide).
std::string MaskSecret(std::string_view secret);

// True for a parameter or path-variable name whose value is a secret in a log line: token,
// password, passwd, ticket, sig, signature (compared case-insensitively).
bool IsSecretName(std::string_view name);

// A request target ("/path?a=1&token=abc") with the values of the query parameters that carry
// secrets (token, password, passwd, ticket, sig, signature; names compared case-insensitively
// after percent-decoding, '+' read as a space) replaced by the mask. The path, every name and
// the values of other parameters are kept byte for byte.
std::string MaskQuerySecrets(std::string_view target);

// A JSON text with the string value of every member (at any depth) whose name is one of
// `names` replaced by the mask. Other bytes are kept exactly; a text that is not valid JSON is
// masked as far as it can be scanned.
std::string MaskJsonMembers(std::string_view json, std::initializer_list<std::string_view> names);

}  // namespace tally
