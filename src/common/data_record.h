// Reading the record a server answer carries in its data bytes. Member names match without
// regard to letter case; a missing or null member reads as its zero value; a member of the wrong
// type, or data that is not a JSON object (or null), is an error with the parser's text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel {

class DataRecord {
 public:
  // Empty data (the server sent none) is an error, as is anything that is not an object or null.
  static Result<DataRecord> Parse(std::string_view data);

  // One member of the data bytes `data`: Parse's error, or the member as the getter reads it.
  static Result<bool> BoolIn(std::string_view data, std::string_view key);
  static Result<std::string> StringIn(std::string_view data, std::string_view key);
  static Result<std::int32_t> Int32In(std::string_view data, std::string_view key);

  Result<bool> Bool(std::string_view key) const;
  Result<std::string> String(std::string_view key) const;
  Result<std::int32_t> Int32(std::string_view key) const;
  Result<std::int64_t> Int64(std::string_view key) const;
  // A nested object; a missing or null member reads as an empty record.
  Result<DataRecord> Record(std::string_view key) const;
  // An array of objects; a missing or null member reads as none.
  Result<std::vector<DataRecord>> Records(std::string_view key) const;

 private:
  static Result<DataRecord> FromValue(const nlohmann::json& value, std::string_view key);

  nlohmann::json object_ = nlohmann::json::object();
};

}  // namespace korvel
