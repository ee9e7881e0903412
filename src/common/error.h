// Error values shared by every component: a text, optionally a numbered error (code, message,
// data) that callers on the bus switch on, and an identity for the few errors recognised as such.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvel {

// Errors that callers recognise by identity rather than by text.
enum class ErrorId {
  kNone,
  kKeyringNotFound,
  kStoreNotFound,
  kBucketNotFound,
  kNotImplemented,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorId id = ErrorId::kNone);

  // A numbered error; its text is the JSON {"code":..,"msg":..,"data":..} in that key order.
  static Error Numbered(int code, std::string message, nlohmann::json data = nullptr);

  const std::string& Text() const { return text_; }
  ErrorId Id() const { return id_; }
  bool IsNumbered() const { return numbered_; }
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const nlohmann::json& Data() const { return data_; }

  // The same numbered error carrying other data.
  Error WithData(nlohmann::json data) const;

  // "prefix: text"; the identity and the numbered record of the inner error stay reachable.
  Error Wrap(std::string_view prefix) const;

  // True when this error is `other` by identity: the same numbered entry (code and message) or
  // the same ErrorId. Plain errors are never the same by identity.
  bool Is(const Error& other) const;
  bool Is(ErrorId id) const { return id != ErrorId::kNone && id_ == id; }

 private:
  std::string text_;
  ErrorId id_ = ErrorId::kNone;
  bool numbered_ = false;
  int code_ = 0;
  std::string message_;
  nlohmann::json data_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace korvel
