// The JSON decoder on any text: parsing (with its UTF-8 repair) and decoding into a record of
// every field kind. A parsed value must print as JSON that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/json/decode.h"
#include "common/timestamp.h"

namespace {

using tally::Status;
using tally::json::ObjectReader;

struct Item {
  std::string name;
  int32_t count = 0;
  Status FromJson(const nlohmann::json& j) {
    return ObjectReader(j, "Item").Field("name", name).Field("count", count).status();
  }
};

struct Record {
  std::string text;
  bool flag = false;
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  double real = 0;
  tally::Timestamp time;
  nlohmann::json any;
  Item item;
  std::vector<Item> items;
  std::vector<std::string> names;
  Status FromJson(const nlohmann::json& j) {
    return ObjectReader(j, "Record")
        .Field("text", text)
        .Field("flag", flag)
        .Field("i64", i64)
        .Field("i32", i32)
        .Field("u64", u64)
        .Field("u32", u32)
        .Field("real", real)
        .Field("time", time)
        .Field("any", any)
        .Field("item", item)
        .Field("items", items)
        .Field("names", names)
        .status();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tally::Result<nlohmann::json> parsed = tally::json::Parse(text);
  if (!parsed) return 0;
  Record record;
  (void)tally::json::DecodeValue(*parsed, record);
  (void)tally::json::FindMember(*parsed, "Text");

  tally::Result<nlohmann::json> again = tally::json::Parse(parsed->dump());
  if (!again) std::abort();
  // NaN is not equal to itself, and JSON has no NaN: the comparison holds for parsed values.
  if (*again != *parsed) std::abort();
  return 0;
}
