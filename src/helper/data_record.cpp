/*
 * Parses a server answer into a JSON object and reads typed members from it. Parse is the way in
 * and turns parser exceptions into error results; the readers then look a member up and check its
 * type before converting it.
 */
#include "helper/data_record.h"

#include <limits>

#include "common/response_envelope.h"

namespace korvel::helper {

namespace {

Error WrongType(std::string_view key, std::string_view want, const nlohmann::json& value) {
  return Error("cannot read " + std::string(value.type_name()) + " as " + std::string(want) +
               " for member \"" + std::string(key) + "\"");
}

}  // namespace

Result<DataRecord> DataRecord::Parse(std::string_view data) {
  if (data.empty()) return Fail("unexpected end of JSON input");
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  DataRecord record;
  // A null document gives a record with the default empty object, so every member then reads as
  // its zero value.
  if (document.is_null()) return record;
  if (!document.is_object()) {
    return Fail("cannot read " + std::string(document.type_name()) + " as an object");
  }
  record.object_ = std::move(document);
  return record;
}

Result<bool> DataRecord::Bool(std::string_view key) const {
  // A null pointer means the member is absent, which counts the same as a JSON null.
  const nlohmann::json* value = MemberNoCase(object_, key);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_boolean()) return Fail(WrongType(key, "bool", *value));
  return value->get<bool>();
}

Result<std::string> DataRecord::String(std::string_view key) const {
  const nlohmann::json* value = MemberNoCase(object_, key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return Fail(WrongType(key, "string", *value));
  return value->get<std::string>();
}

Result<std::int32_t> DataRecord::Int32(std::string_view key) const {
  const nlohmann::json* value = MemberNoCase(object_, key);
  if (value == nullptr || value->is_null()) return 0;
  // The unsigned test must come first, because the library's is_number_integer() is also true for
  // unsigned values. 2147483647 passes; 2147483648 falls through to the error at the end, as does
  // a fraction such as 1.5.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(value->get<std::uint64_t>());
    }
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() &&
        n <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(n);
    }
  }
  return Fail(WrongType(key, "int32", *value));
}

}  // namespace korvel::helper
