/*
 * Turns a server's answer text into either its data bytes or an error. UnwrapResponseBody drives
 * the path: DecodeResponseSt checks the nesting, parses the text and copies the members found by
 * MemberNoCase into a ResponseSt, whose boolean then picks EncodeResponseData or the caller's
 * mapping function. The functions share no state, and a failed step ends the path with its error.
 */
#include "common/response_envelope.h"

#include <cmath>
#include <limits>

#include "common/log.h"

namespace korvel {

// The parser copes with any depth, but writing, copying and walking a value recurse; a depth
// bound keeps a hostile answer from exhausting a worker's stack.
bool JsonWithinDepth(std::string_view body) {
  return static_cast<bool>(JsonWithinBounds(body, std::numeric_limits<std::size_t>::max()));
}

// One pass that tracks strings and brackets but does not validate the JSON. For example, [1,2]
// counts the first value, '[' and ',' to give 3, the array and its two numbers; [] gives 2
// although it is one value.
Status JsonWithinBounds(std::string_view body, std::size_t maxValues) {
  const auto tooMany = [maxValues] { return Fail(fmt::format("more than {} values", maxValues)); };
  // The text's own value, then one after each separator.
  std::size_t values = 1;
  // The loop tests the count only after raising it, so a limit of 0 has to be refused here.
  if (values > maxValues) return tooMany();
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxResponseDepth) return Fail("nested too deeply");
    } else if (c == ']' || c == '}') {
      --depth;
    }
    if ((c == '[' || c == '{' || c == ',' || c == ':') && ++values > maxValues) return tooMany();
  }
  return {};
}

namespace {

// Numbers leave the envelope as they would after a trip through a double; integral ones keep
// an integer form so that 2 is written as 2, not 2.0.
void ToDoublePrecision(nlohmann::json& value) {
  if (value.is_structured()) {
    for (auto& item : value) ToDoublePrecision(item);
    return;
  }
  if (!value.is_number()) return;
  const double d = value.get<double>();
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test comes before the cast because converting a double outside the target's range is
  // undefined. The upper bound is strict: 2^63 is one past the largest int64 and goes to the
  // unsigned branch.
  if (std::trunc(d) == d && d >= -kTwo63 && d < kTwo63) {
    value = static_cast<std::int64_t>(d);
  } else if (std::trunc(d) == d && d >= 0 && d < 2 * kTwo63) {
    value = static_cast<std::uint64_t>(d);
  } else {
    value = d;
  }
}

Error DecodeError(std::string_view what) { return Error("decode response: " + std::string(what)); }

}  // namespace

const nlohmann::json* MemberNoCase(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (const auto it = object.find(key); it != object.end()) return &*it;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Keys iterate in sorted byte order, so with both "DATA" and "Data" present, "DATA" is used. The
  // returned pointer leads into object and is valid no longer than it.
  for (const auto& [name, value] : object.items()) {
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return &value;
    }
  }
  return nullptr;
}

Result<ResponseSt> DecodeResponseSt(std::string_view body) {
  if (body.empty()) return Fail(DecodeError("empty body"));
  if (!JsonWithinDepth(body)) return Fail(DecodeError("nested too deeply"));
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The library's own text quotes the body; the position is enough.
    if (const auto* parseError = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
      return Fail(DecodeError("invalid JSON at byte " + std::to_string(parseError->byte)));
    }
    return Fail(DecodeError("number out of range"));
  }

  ResponseSt envelope;
  // A bare null decodes to the zero values, so Result is false and UnwrapResponseBody treats it as
  // a refusal.
  if (document.is_null()) return envelope;
  if (!document.is_object()) return Fail(DecodeError("not a JSON object"));
  if (const auto* result = MemberNoCase(document, "result"); result && !result->is_null()) {
    if (!result->is_boolean()) return Fail(DecodeError("\"result\" is not a boolean"));
    envelope.Result = result->get<bool>();
  }
  if (const auto* code = MemberNoCase(document, "code"); code && !code->is_null()) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the
    // integer test but would not fit the signed Code; 1.0 fails as a floating-point number.
    const bool fits = code->is_number_integer() &&
                      (!code->is_number_unsigned() ||
                       code->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return Fail(DecodeError("\"code\" is not an integer"));
    envelope.Code = code->get<std::int64_t>();
  }
  if (const auto* message = MemberNoCase(document, "msg"); message && !message->is_null()) {
    if (!message->is_string()) return Fail(DecodeError("\"msg\" is not a string"));
    envelope.Message = message->get<std::string>();
  }
  if (const auto* data = MemberNoCase(document, "data")) {
    envelope.Data = *data;
    ToDoublePrecision(envelope.Data);
  }
  if (const auto* err = MemberNoCase(document, "err")) envelope.Err = *err;
  return envelope;
}

std::string EncodeResponseData(const nlohmann::json& data) {
  if (data.is_null()) return "";
  // Invalid UTF-8 is written as a replacement character; the default handler would throw.
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error PlainRefusal(const ResponseSt& envelope) { return Error(envelope.Message); }

Result<std::string> UnwrapResponseBody(const Result<std::string>& body, std::string_view url,
                                       Error (*mapRefusal)(const ResponseSt&)) {
  if (!body) {
    KLOG_ERROR("{}, url={}", body.error().Text(), url);
    return Fail(body.error());
  }
  auto envelope = DecodeResponseSt(*body);
  if (!envelope) return Fail(envelope.error());
  if (envelope->Result) return EncodeResponseData(envelope->Data);
  return Fail(mapRefusal(*envelope));
}

}  // namespace korvel
