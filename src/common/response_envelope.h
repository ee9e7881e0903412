// The JSON envelope of every answer of the account and application-cloud servers, and what the
// server calls share in unwrapping it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel {

struct ResponseSt {
  bool Result = false;    // "result"
  std::int64_t Code = 0;  // "code", looked at only when Result is false
  std::string Message;    // "msg"
  nlohmann::json Data;    // "data": generic values, every number at double precision
  nlohmann::json Err;     // "err": not read by the program
};

// Decodes an envelope. Keys match without regard to letter case (an exact match wins); members
// that are null or absent keep their zero value. Fails, with a text that quotes nothing of the
// body, on anything that is not JSON, not an object, nested deeper than kMaxResponseDepth, or
// has a member of the wrong type.
Result<ResponseSt> DecodeResponseSt(std::string_view body);

inline constexpr int kMaxResponseDepth = 512;

// False when the JSON text `body` nests arrays and objects deeper than kMaxResponseDepth. Texts
// from servers are checked with it before they are parsed into values that are written again.
bool JsonWithinDepth(std::string_view body);

// JsonWithinDepth that also fails ("more than <n> values") when the text holds more than
// `maxValues` values and member names together, before a parser turns each into tens of bytes.
// Values are counted as the separators outside strings that may begin one ('[', '{', ',', ':')
// and the first: exact for JSON without empty arrays and objects, more than exact with them.
Status JsonWithinBounds(std::string_view body, std::size_t maxValues);

// The member `key` of a JSON object, matched exactly if present, otherwise without regard to
// letter case (as the servers' answers are read); nothing when there is none or `object` is not
// an object.
const nlohmann::json* MemberNoCase(const nlohmann::json& object, std::string_view key);

// The data bytes of an envelope's "data": its JSON encoding with object keys sorted, or nothing
// when it is null or was absent.
std::string EncodeResponseData(const nlohmann::json& data);

// The plain error for a refusal the calls do not map: the server's "msg", empty when it gave none.
Error PlainRefusal(const ResponseSt& envelope);

// The unwrapping that follows an HTTP 200 in both calls: a body that could not be read is logged
// and returned as it is, a body that does not decode is returned as it is, "result" true gives
// the data bytes, "result" false the error that `mapRefusal` makes of the envelope.
Result<std::string> UnwrapResponseBody(const Result<std::string>& body, std::string_view url,
                                       Error (*mapRefusal)(const ResponseSt&));

}  // namespace korvel
