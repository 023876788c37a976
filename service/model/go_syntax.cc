/*
 * Collects a record's fields in call order, each kept in two written forms, and renders them as
 * log text. Plus writes {Name:value ...} with plain values separated by spaces. Sharp puts the
 * type name first, separates fields with commas and uses the quoted forms, so Text("Name", "n\"q")
 * shows as Name:n"q in one and Name:"n\"q" in the other.
 */
#include "service/model/go_syntax.h"

#include <fmt/format.h>

namespace tally::model {

GoStruct& GoStruct::Int(std::string_view name, int64_t value) {
  std::string text = std::to_string(value);
  fields_.push_back({std::string(name), text, text});
  return *this;
}

GoStruct& GoStruct::Text(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value), fmt::format("{:?}", value)});
  return *this;
}

GoStruct& GoStruct::Time(std::string_view name, const Timestamp& value) {
  std::string text = value.ToDbText();
  fields_.push_back({std::string(name), text, fmt::format("{:?}", text)});
  return *this;
}

// Raw text goes into both forms as given, so a nested record is never quoted a second time.
GoStruct& GoStruct::Raw(std::string_view name, std::string value) {
  fields_.push_back({std::string(name), value, value});
  return *this;
}

std::string GoStruct::Plus() const {
  std::string out = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields_[i].name + ':' + fields_[i].plain;
  }
  return out + "}";
}

std::string GoStruct::Sharp() const {
  std::string out = type_ + "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields_[i].name + ':' + fields_[i].quoted;
  }
  return out + "}";
}

}  // namespace tally::model
