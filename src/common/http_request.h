// The request builder shared by the server calls: header keys in canonical form, header values
// doubled as cookies where a call asks for it, query values merged into the URL, JSON body.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace korvel {

using HTTPHeaders = std::map<std::string, std::string>;

// A request ready to send: canonical header keys, each at most once, the query already in the URL.
struct HTTPRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Where the server calls differ in building a request.
struct HTTPRequestRules {
  // A POST given no headers map carries Content-Type "application/json".
  bool jsonContentTypeByDefault = false;
  // Header names (compared without regard to case) also sent as cookies of the same name.
  std::vector<std::string> cookieHeaders;
};

// Fails on an unparsable URL, a query that is not an object, or a method, header name or header
// value that would not stay one field of the request (control characters and the like).
Result<HTTPRequest> BuildHTTPRequest(std::string_view method, const std::string& url,
                                     const std::optional<HTTPHeaders>& headers,
                                     const std::optional<nlohmann::json>& query,
                                     const std::optional<nlohmann::json>& body,
                                     const std::optional<HTTPHeaders>& cookies,
                                     const HTTPRequestRules& rules);

// Whether `value` stays one header field as it is: no control character but tab (CR and LF
// would end the field and start another; NUL would cut it short).
bool IsValidHeaderValue(std::string_view value);

// "x-korvelid-SESSIONID" -> "X-Korvelid-Sessionid": the first letter and every letter after a
// '-' upper case, the rest lower case. A key with bytes that cannot be in a header name is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// A query value as text: a string as it is, numbers and booleans in their usual short form,
// null as nothing, arrays and objects as compact JSON.
std::string QueryValueText(const nlohmann::json& value);

// The URL without user information, query and fragment, for log lines: queries may carry codes
// and tokens.
std::string RedactedURL(std::string_view url);

}  // namespace korvel
