// Decoding JSON values (platform answers, request bodies) into our records, the way the
// platform and the desktop program expect: each member is found by its exact name first,
// then case-insensitively; unknown members are ignored; missing members and null values leave
// the field as it was; a value of the wrong JSON type is an error.
//
// A record decodes itself with `Status FromJson(const nlohmann::json&)`:
//
//   Status UserInfo::FromJson(const nlohmann::json& j) {
//     return json::ObjectReader(j, "UserInfo").Field("id", Id).Field("name", Name).status();
//   }
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/timestamp.h"

namespace tally::json {

template <typename T>
concept ReadsItself = requires(T& t, const nlohmann::json& j) {
  { t.FromJson(j) } -> std::same_as<Status>;
};

// Parses a JSON text; invalid UTF-8 inside it is replaced by U+FFFD first. The error names
// the position.
Result<nlohmann::json> Parse(std::string_view text);

// The member `name` of an object: exact match first, else the first member whose name
// matches ignoring ASCII case. nullptr when there is none or `object` is not an object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

// The kind of a JSON value as error texts name it: "string", "number", "bool", "object",
// "array", "null".
std::string_view KindName(const nlohmann::json& value);

// One value into one field. A null value leaves a scalar or record field unchanged (a list
// becomes empty, a generic value becomes null). Numbers into integers must be whole and in
// range. Times are RFC 3339 texts.
Status DecodeValue(const nlohmann::json& v, std::string& out);
Status DecodeValue(const nlohmann::json& v, bool& out);
Status DecodeValue(const nlohmann::json& v, int64_t& out);
Status DecodeValue(const nlohmann::json& v, int32_t& out);
Status DecodeValue(const nlohmann::json& v, uint64_t& out);
Status DecodeValue(const nlohmann::json& v, uint32_t& out);
Status DecodeValue(const nlohmann::json& v, double& out);
Status DecodeValue(const nlohmann::json& v, Timestamp& out);
Status DecodeValue(const nlohmann::json& v, nlohmann::json& out);

template <ReadsItself T>
Status DecodeValue(const nlohmann::json& v, T& out) {
  if (v.is_null()) return Ok();
  return out.FromJson(v);
}

template <typename T>
Status DecodeValue(const nlohmann::json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) {
    return MakeError("json: cannot unmarshal " + std::string(KindName(v)) + " into a list");
  }
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (Status s = DecodeValue(v[i], items[i]); !s) return s;
  }
  out = std::move(items);
  return Ok();
}

// Reads the members of one object into a record's fields; the first failure is kept and
// later fields are skipped. A null value decodes to nothing (the record stays as it was); a
// value that is not an object is an error.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& value, std::string_view type_name);

  template <typename T>
  ObjectReader& Field(std::string_view name, T& out) {
    if (!ok_ || object_ == nullptr) return *this;
    if (const nlohmann::json* member = FindMember(*object_, name)) {
      if (Status s = DecodeValue(*member, out); !s) Fail(name, s.error());
    }
    return *this;
  }

  Status status() const;

 private:
  void Fail(std::string_view field, const Error& error);

  const nlohmann::json* object_ = nullptr;  // nullptr for a null value
  std::string type_name_;
  bool ok_ = true;
  Error error_;
};

}  // namespace tally::json
