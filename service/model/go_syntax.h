// Records written out for log lines with their field names: the "plus" form
// {Id:1 Name:a.zip} and the "sharp" form model.FilesInfo{Id:1, Name:"a.zip"} that also names
// the type and quotes texts. Secrets must be masked by the caller before they get here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timestamp.h"

namespace tally::model {

class GoStruct {
 public:
  explicit GoStruct(std::string type_name) : type_(std::move(type_name)) {}

  GoStruct& Int(std::string_view name, int64_t value);
  GoStruct& Text(std::string_view name, std::string_view value);
  GoStruct& Time(std::string_view name, const Timestamp& value);
  // A value already written out (a nested record or list).
  GoStruct& Raw(std::string_view name, std::string value);

  std::string Plus() const;
  std::string Sharp() const;

 private:
  struct Field {
    std::string name;
    std::string plain;   // as the plus form writes it
    std::string quoted;  // as the sharp form writes it
  };
  std::string type_;
  std::vector<Field> fields_;
};

}  // namespace tally::model
