// Strict UTF-8 decoding shared by the JSON writer and the envelope decoder: overlong forms,
// surrogates and code points past U+10FFFF are invalid, one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::json {

// Decodes the code point that starts at `s[i]`. Returns the number of bytes it takes, or 0
// when the bytes there are not valid UTF-8 (the caller then skips one byte).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& code_point);

// `s` with every invalid byte replaced by U+FFFD (EF BF BD); valid text is returned unchanged.
std::string ToValidUtf8(std::string_view s);

}  // namespace tally::json
