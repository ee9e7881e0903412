// The compact JSON rendering the hardware identifier is the SHA-256 of. Every byte it writes is
// part of a machine's identity toward the servers, so its escaping must never change: quotation
// mark and backslash get a backslash; line feed, carriage return and tab are \n, \r and \t; other
// control bytes are \u00xx; <, > and & are \u003c, \u003e and \u0026; U+2028 and U+2029 are
// escaped; each byte that is not part of valid UTF-8 is \ufffd. The disk and network-card lists
// and the record's JSON text use the same rendering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::hardware {

// `text` as a quoted, escaped JSON string.
std::string QuoteJson(std::string_view text);

// An object written member by member, in call order, without spaces or line breaks.
class JsonObjectWriter {
 public:
  JsonObjectWriter& String(std::string_view key, std::string_view value);
  JsonObjectWriter& Int(std::string_view key, std::int64_t value);
  JsonObjectWriter& Bool(std::string_view key, bool value);
  // An empty list is written as null, the way an absent list is.
  JsonObjectWriter& StringList(std::string_view key, const std::vector<std::string>& values);
  // `json` is already-rendered JSON.
  JsonObjectWriter& Raw(std::string_view key, std::string_view json);

  std::string Finish() const { return text_ + "}"; }

 private:
  void Key(std::string_view key);

  std::string text_ = "{";
};

// Already-rendered elements in square brackets; null without elements.
std::string JsonArrayOrNull(const std::vector<std::string>& elements);

}  // namespace korvel::hardware
