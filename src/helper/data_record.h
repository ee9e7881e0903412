// Reading the record a server answer carries in its data bytes. Member names match without
// regard to letter case; a missing or null member reads as its zero value; a member of the wrong
// type, or data that is not a JSON object (or null), is an error with the parser's text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::helper {

class DataRecord {
 public:
  // Empty data (the server sent none) is an error, as is anything that is not an object or null.
  static Result<DataRecord> Parse(std::string_view data);

  Result<bool> Bool(std::string_view key) const;
  Result<std::string> String(std::string_view key) const;
  Result<std::int32_t> Int32(std::string_view key) const;

 private:
  nlohmann::json object_ = nlohmann::json::object();
};

}  // namespace korvel::helper
