/*
 * Builds and compares error values: Numbered renders its fields into the text, so WithData goes
 * through it again to keep text and data in step, while Wrap changes just the text of a copy.
 */
#include "common/error.h"

namespace korvel {

Error::Error(std::string text, ErrorId id) : text_(std::move(text)), id_(id) {}

Error Error::Numbered(int code, std::string message, nlohmann::json data) {
  Error e;
  e.numbered_ = true;
  e.code_ = code;
  e.message_ = std::move(message);
  e.data_ = std::move(data);
  // The ordered type keeps insertion order; plain json would sort "data" before "msg".
  nlohmann::ordered_json j;
  j["code"] = e.code_;
  j["msg"] = e.message_;
  j["data"] = e.data_;
  e.text_ = j.dump();
  return e;
}

Error Error::WithData(nlohmann::json data) const {
  if (!numbered_) return *this;
  return Numbered(code_, message_, std::move(data));
}

Error Error::Wrap(std::string_view prefix) const {
  Error e = *this;
  e.text_ = std::string(prefix) + ": " + text_;
  return e;
}

bool Error::Is(const Error& other) const {
  // Data is not compared, so an error made by WithData still matches the entry it came from.
  if (other.numbered_) return numbered_ && code_ == other.code_ && message_ == other.message_;
  return Is(other.id_);
}

}  // namespace korvel
