/*
 * Turns parsed JSON values into record fields and builds the error texts for values that do not
 * fit. Parse first makes the text valid UTF-8 and then hands it to nlohmann. A record's FromJson
 * creates an ObjectReader, which keeps a pointer to the object and the first error. Each Field
 * call looks up the member with FindMember and passes it to the DecodeValue overload for the
 * field's type. Mismatch and ObjectReader::Fail together build messages such as "json: field
 * User.id: cannot unmarshal string into int64".
 */
#include "common/json/decode.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/json/utf8.h"
#include "common/json/writer.h"

namespace tally::json {
namespace {

// Only A–Z are folded, so bytes outside ASCII must match exactly.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Numbers also show their value. A float goes through FormatDouble, so 1.5 gives "cannot unmarshal
// number 1.5 into int64". Other kinds give only the kind, as in "cannot unmarshal string into
// int64".
Error Mismatch(const nlohmann::json& v, std::string_view target) {
  std::string kind(KindName(v));
  if (v.is_number()) kind += " " + (v.is_number_float() ? FormatDouble(v.get<double>()) : v.dump());
  return MakeError(fmt::format("json: cannot unmarshal {} into {}", kind, target));
}

// A JSON number as a whole number within [lo, hi].
template <typename I>
Status DecodeInteger(const nlohmann::json& v, I& out, std::string_view target) {
  if (v.is_null()) return Ok();
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  // Covers a value held as a signed integer. Positive values are compared as uint64 so that hi of
  // uint64 is not cast to a negative int64. For example, -1 into uint32 fails because -1 < 0, and
  // 2147483648 into int32 fails because it is above hi.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n < static_cast<int64_t>(lo) || (n > 0 && static_cast<uint64_t>(n) > hi)) {
      return Mismatch(v, target);
    }
    out = static_cast<I>(n);
    return Ok();
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // For example, 4294967296 into uint32 is above hi, which is 4294967295, so it fails.
    if (n > static_cast<uint64_t>(hi)) return Mismatch(v, target);
    out = static_cast<I>(n);
    return Ok();
  }
  if (v.is_number_float()) {
    // A whole number written with a fraction or exponent ("200.0", "1e3") is accepted: the
    // platform's values pass through double precision and come back as plain integers.
    double d = v.get<double>();
    // The upper bound is 2^digits, which is 2^31 for int32 and 2^32 for uint32. That power of two
    // is exact as a double, while hi itself can round up when converted; int64's hi rounds up to
    // 2^63. So 1e3 gives 1000, 42.0 gives 42, and 1.5 fails the trunc test.
    if (std::trunc(d) != d || d < static_cast<double>(lo) ||
        d >= std::ldexp(1.0, std::numeric_limits<I>::digits)) {
      return Mismatch(v, target);
    }
    out = static_cast<I>(d);
    return Ok();
  }
  // Strings, bools, arrays and objects end here.
  return Mismatch(v, target);
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  // Invalid bytes become U+FFFD before nlohmann sees them. A string such as "a\xff" therefore
  // parses instead of failing.
  std::string valid = ToValidUtf8(text);
  try {
    return nlohmann::json::parse(valid);
  } catch (const nlohmann::json::exception& e) {
    // The library's exception text is the whole message, so syntax errors and empty input have no
    // "json: " prefix.
    return MakeError(e.what());
  }
}

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it != object.end()) return &*it;
  // When there is no exact match, members are visited in the object's ascending byte order. If
  // both "ID" and "Id" are present, a lookup for "id" gets "ID".
  for (const auto& [key, value] : object.items()) {
    if (EqualsIgnoreAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

std::string_view KindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    // Covers null, and also nlohmann's binary and discarded kinds.
    default:
      return "null";
  }
}

Status DecodeValue(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Mismatch(v, "string");
  out = v.get<std::string>();
  return Ok();
}

Status DecodeValue(const nlohmann::json& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Mismatch(v, "bool");
  out = v.get<bool>();
  return Ok();
}

Status DecodeValue(const nlohmann::json& v, int64_t& out) { return DecodeInteger(v, out, "int64"); }
Status DecodeValue(const nlohmann::json& v, int32_t& out) { return DecodeInteger(v, out, "int32"); }
Status DecodeValue(const nlohmann::json& v, uint64_t& out) {
  return DecodeInteger(v, out, "uint64");
}
Status DecodeValue(const nlohmann::json& v, uint32_t& out) {
  return DecodeInteger(v, out, "uint32");
}

// Accepts integer and unsigned numbers as well as floats, converting them to double.
Status DecodeValue(const nlohmann::json& v, double& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Mismatch(v, "float64");
  out = v.get<double>();
  return Ok();
}

Status DecodeValue(const nlohmann::json& v, Timestamp& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Mismatch(v, "time");
  auto t = Timestamp::ParseRfc3339(v.get_ref<const std::string&>());
  // A failed parse gets its own message, which quotes the text through dump.
  if (!t) {
    return MakeError(fmt::format("json: cannot parse {} as an RFC 3339 time", v.dump()));
  }
  out = *t;
  return Ok();
}

// The only overload that takes null as a value: the field becomes null rather than staying as it
// was.
Status DecodeValue(const nlohmann::json& v, nlohmann::json& out) {
  out = v;
  return Ok();
}

// A null value leaves object_ null, so every Field call is skipped and status() is Ok. Any other
// non-object fails at once, for example "json: cannot unmarshal array into User".
ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view type_name)
    : type_name_(type_name) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    ok_ = false;
    error_ = Mismatch(value, type_name_);
  }
}

void ObjectReader::Fail(std::string_view field, const Error& error) {
  ok_ = false;
  // A nested record's error already names its own field.
  if (error.message.rfind("json: field ", 0) == 0) {
    error_ = error;
    return;
  }
  std::string_view text = error.message;
  // "json: cannot unmarshal string into int64" loses its prefix here and becomes "json: field
  // User.id: cannot unmarshal string into int64".
  if (text.rfind("json: ", 0) == 0) text.remove_prefix(6);
  error_ = MakeError(fmt::format("json: field {}.{}: {}", type_name_, field, text));
}

// Returns the first error kept by Fail or by the constructor.
Status ObjectReader::status() const {
  if (!ok_) return error_;
  return Ok();
}

}  // namespace tally::json
