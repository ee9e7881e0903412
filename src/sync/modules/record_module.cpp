/*
 * Parses and encodes settings documents and reads their members into typed fields with checks.
 * Decoding runs in a fixed order: ParseDocument yields an object, a MemberReader over it serves
 * the module's reads, and Result tells at the end whether any of them failed. Reads return nothing
 * themselves; they leave the field alone and record a fault in a slot shared by the top reader and
 * its nested ones.
 */
#include "sync/modules/record_module.h"

#include <fmt/format.h>

#include <limits>

#include "common/response_envelope.h"

namespace korvel::sync::modules {

using nlohmann::json;

Result<json> ParseDocument(std::string_view text) {
  // Values are copied, compared and written recursively; the depth bound keeps a hostile
  // document from exhausting the stack, the value bound from filling the memory.
  if (auto bounded = JsonWithinBounds(text, kDocumentValueLimit); !bounded) {
    return Fail(bounded.error().Wrap("document"));
  }
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value,
  // tested below.
  json document = json::parse(text, nullptr, false);
  // The parser's own messages quote the text, and documents may hold secrets.
  if (document.is_discarded()) return Fail("not a JSON text");
  if (!document.is_object()) {
    return Fail(fmt::format("the document is a {}, not an object", document.type_name()));
  }
  return document;
}

std::string EncodeDocument(const nlohmann::ordered_json& document) {
  // An indent of -1 gives a single line and false keeps non-ASCII characters unescaped. The
  // default error handler would throw on invalid UTF-8; this one writes a replacement character.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Creates the empty fault slot that each reader made by Nested will share.
MemberReader::MemberReader(const json& object)
    : MemberReader(object, "", std::make_shared<std::optional<std::string>>()) {}

MemberReader::MemberReader(const json& object, std::string path,
                           std::shared_ptr<std::optional<std::string>> fault)
    : object_(object), path_(std::move(path)), fault_(std::move(fault)) {}

MemberReader MemberReader::Nested(const json& object, std::string_view name) const {
  // From the top reader, "mouse" gives the path "mouse.", so a fault on natural_scroll names
  // "mouse.natural_scroll".
  return MemberReader(object, path_ + std::string(name) + ".", fault_);
}

const json* MemberReader::Find(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

void MemberReader::Fault(std::string_view key, std::string_view what) {
  if (!*fault_) *fault_ = fmt::format("member \"{}{}\": {}", path_, key, what);
}

bool MemberReader::Want(std::string_view key, const json& value, bool fits, std::string_view type) {
  // A string under icon_size gives: member "icon_size": a string, not an unsigned 32-bit integer.
  if (!fits) Fault(key, fmt::format("a {}, not {}", value.type_name(), type));
  return fits;
}

void MemberReader::Read(std::string_view key, std::string& field) {
  const json* value = Find(key);
  if (value && Want(key, *value, value->is_string(), "a string")) field = value->get<std::string>();
}

void MemberReader::Read(std::string_view key, bool& field) {
  const json* value = Find(key);
  if (value && Want(key, *value, value->is_boolean(), "a boolean")) field = value->get<bool>();
}

void MemberReader::Read(std::string_view key, double& field) {
  const json* value = Find(key);
  // Integers pass too, so 1 reads as 1.0.
  if (value && Want(key, *value, value->is_number(), "a number")) field = value->get<double>();
}

void MemberReader::Read(std::string_view key, std::int64_t& field) {
  const json* value = Find(key);
  if (!value || !Want(key, *value, value->is_number(), "an integer")) return;
  // A number written with a fraction or exponent is parsed as floating point, so even 3.0 is
  // refused.
  if (value->is_number_float()) return Fault(key, "not an integer");
  // The parser stores non-negative integers as unsigned, so only those can exceed the signed
  // maximum: 9223372036854775808 is refused instead of wrapping to a negative value.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fault(key, "out of range for a 64-bit integer");
  }
  field = value->get<std::int64_t>();
}

void MemberReader::Read(std::string_view key, std::uint32_t& field) {
  const json* value = Find(key);
  if (!value || !Want(key, *value, value->is_number(), "an unsigned 32-bit integer")) return;
  if (value->is_number_float()) return Fault(key, "not an integer");
  // A parsed negative number is not stored as unsigned, so -1 fails the first test; 4294967295
  // passes both and 4294967296 fails the second.
  if (!value->is_number_unsigned() ||
      value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return Fault(key, "out of range for an unsigned 32-bit integer");
  }
  field = static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

void MemberReader::Read(std::string_view key, std::optional<std::vector<std::string>>& field) {
  const json* list = Array(key);
  if (!list) return;
  // Filled apart from the field, so a bad element late in the list leaves the field unchanged.
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const json& item : *list) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      Fault(key, fmt::format("an element is a {}, not a string", item.type_name()));
      return;
    }
  }
  field = std::move(items);
}

const json* MemberReader::Object(std::string_view key) {
  const json* value = Find(key);
  // The pointer leads into the parsed document and is valid only as long as that is.
  return value && Want(key, *value, value->is_object(), "an object") ? value : nullptr;
}

const json* MemberReader::Array(std::string_view key) {
  const json* value = Find(key);
  return value && Want(key, *value, value->is_array(), "an array") ? value : nullptr;
}

// Meaningful once all reads are done, since a later read may still record the first fault.
Status MemberReader::Result() const {
  if (*fault_) return Fail(**fault_);
  return {};
}

nlohmann::ordered_json ListJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  // An empty list becomes [], which keeps it distinct from an absent one.
  return *list;
}

}  // namespace korvel::sync::modules
