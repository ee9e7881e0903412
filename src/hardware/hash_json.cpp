/*
 * Renders compact JSON by appending to a string. JsonObjectWriter starts with an opening brace,
 * each member call adds a key and a rendered value, and Finish returns a closed copy, leaving the
 * writer open. Strings and keys go through QuoteJson, while Raw values are appended as they come.
 * The bytes depend on the order of the calls, so callers must keep that order fixed.
 */
#include "hardware/hash_json.h"

#include "common/text.h"

namespace korvel::hardware {

std::string QuoteJson(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            // The two halves of the byte become two digits: '<' is 0x3c and ends in 3c.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    // Where no valid sequence starts, one byte is replaced and skipped, so two stray bytes give
    // two replacements and decoding resumes at the next byte.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    // These are the UTF-8 bytes of U+2028, and those below of U+2029; other valid sequences are
    // copied unchanged.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
  return out;
}

void JsonObjectWriter::Key(std::string_view key) {
  // The text starts as a lone brace, so a length above 1 means a member is already there and needs
  // a comma after it.
  if (text_.size() > 1) text_ += ',';
  text_ += QuoteJson(key);
  text_ += ':';
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  text_ += QuoteJson(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Int(std::string_view key, std::int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::StringList(std::string_view key,
                                               const std::vector<std::string>& values) {
  std::vector<std::string> quoted;
  quoted.reserve(values.size());
  for (const auto& value : values) quoted.push_back(QuoteJson(value));
  // The elements are quoted already, so the joined list goes in through Raw and is not escaped a
  // second time.
  return Raw(key, JsonArrayOrNull(quoted));
}

JsonObjectWriter& JsonObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  text_ += json;
  return *this;
}

std::string JsonArrayOrNull(const std::vector<std::string>& elements) {
  if (elements.empty()) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Commas go between elements only: 1 and 2 give [1,2].
    if (i > 0) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

}  // namespace korvel::hardware
