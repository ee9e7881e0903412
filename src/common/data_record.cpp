/*
 * Turns JSON bytes into a record whose members are read by type. Parse checks the bytes and keeps
 * the object, the getters look a member up with MemberNoCase and convert it, and BoolIn, StringIn
 * and Int32In do both steps for one member. Nested objects become records of their own through
 * FromValue, so the same getters serve them too. Problems with the input come back as Result
 * errors, and type mismatches get their wording from WrongType.
 */
#include "common/data_record.h"

#include <limits>

#include "common/response_envelope.h"

namespace korvel {

namespace {

// The JSON type name goes into the text, not the value: 3000000000 read by Int32 as member "n"
// gives: cannot read number as int32 for member "n".
Error WrongType(std::string_view key, std::string_view want, const nlohmann::json& value) {
  return Error("cannot read " + std::string(value.type_name()) + " as " + std::string(want) +
               " for member \"" + std::string(key) + "\"");
}

}  // namespace

Result<DataRecord> DataRecord::Parse(std::string_view data) {
  if (data.empty()) return Fail("unexpected end of JSON input");
  nlohmann::json document;
  try {
    // The parser throws on malformed text; the catch turns that into an error value, so callers
    // need no handler of their own.
    document = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  DataRecord record;
  // The record still holds its default empty object here, so every getter called on it finds no
  // member and returns its zero value.
  if (document.is_null()) return record;
  if (!document.is_object()) {
    return Fail("cannot read " + std::string(document.type_name()) + " as an object");
  }
  record.object_ = std::move(document);
  return record;
}

Result<bool> DataRecord::BoolIn(std::string_view data, std::string_view key) {
  auto record = Parse(data);
  if (!record) return Fail(record.error());
  return record->Bool(key);
}

Result<std::string> DataRecord::StringIn(std::string_view data, std::string_view key) {
  auto record = Parse(data);
  if (!record) return Fail(record.error());
  return record->String(key);
}

Result<std::int32_t> DataRecord::Int32In(std::string_view data, std::string_view key) {
  auto record = Parse(data);
  if (!record) return Fail(record.error());
  return record->Int32(key);
}

Result<bool> DataRecord::Bool(std::string_view key) const {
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
  auto n = Int64(key);
  // Int64 fails only for a member that exists and is not null, so this second lookup finds it
  // again and can be dereferenced.
  if (!n) return Fail(WrongType(key, "int32", *MemberNoCase(object_, key)));
  // Narrowing has to come after this check: 2147483648 fits Int64 but is one above the int32
  // maximum and must fail, not wrap.
  if (*n < std::numeric_limits<std::int32_t>::min() ||
      *n > std::numeric_limits<std::int32_t>::max()) {
    return Fail(WrongType(key, "int32", *MemberNoCase(object_, key)));
  }
  return static_cast<std::int32_t>(*n);
}

Result<std::int64_t> DataRecord::Int64(std::string_view key) const {
  const nlohmann::json* value = MemberNoCase(object_, key);
  if (value == nullptr || value->is_null()) return 0;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // as well, so the unsigned case must be tested first. 9223372036854775808 is one too large and
  // drops to the error at the end, as do fractions such as 1.5.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value->get<std::uint64_t>());
    }
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  return Fail(WrongType(key, "int64", *value));
}

Result<DataRecord> DataRecord::FromValue(const nlohmann::json& value, std::string_view key) {
  DataRecord record;
  if (value.is_null()) return record;
  if (!value.is_object()) return Fail(WrongType(key, "object", value));
  // Copies the nested object, so the new record stays valid after its parent is gone.
  record.object_ = value;
  return record;
}

Result<DataRecord> DataRecord::Record(std::string_view key) const {
  const nlohmann::json* value = MemberNoCase(object_, key);
  if (value == nullptr) return DataRecord();
  return FromValue(*value, key);
}

Result<std::vector<DataRecord>> DataRecord::Records(std::string_view key) const {
  const nlohmann::json* value = MemberNoCase(object_, key);
  std::vector<DataRecord> records;
  if (value == nullptr || value->is_null()) return records;
  if (!value->is_array()) return Fail(WrongType(key, "array", *value));
  for (const nlohmann::json& element : *value) {
    // A null element becomes an empty record and keeps its place: [null, {}] gives two records.
    // One element of another type fails the whole call, and the error names the array's key
    // without an index.
    auto record = FromValue(element, key);
    if (!record) return Fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace korvel
