// The general server call, used for the account server by the daemon and by the system helper.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_request.h"

namespace korvel {

// Sends a JSON request and unwraps the servers' envelope; returns the data bytes (the envelope's
// "data" encoded again with sorted keys; empty when there is none).
//
// Request: a POST without a headers map carries Content-Type "application/json"; with a map,
// only the headers it names. Header keys are sent in canonical form; "token" and
// "X-KorvelID-SessionID" (any letter case) also go out as cookies, as does every entry of
// `cookies`. `query` must be an object; its values are merged into the URL's query.
//
// Errors: ErrNetworkFail for transport failures and HTTP statuses other than 200 and 401,
// ErrLoginExpired for 401, the numbered error mapped from the server's code, or a plain error
// with the server's message. For server codes 10016 (ErrPassword) and 10022
// (ErrPhoneOrEmailExist) the error carries the envelope's data: the data bytes are
// EncodeResponseData(error.Data()).
Result<std::string> HTTPCall(std::string_view method, const std::string& url,
                             const std::optional<HTTPHeaders>& headers,
                             const std::optional<nlohmann::json>& query,
                             const std::optional<nlohmann::json>& body,
                             const std::optional<HTTPHeaders>& cookies);

// The overall limit of every later HTTPCall in this process; zero (the default) means none.
void SetHTTPCallTimeout(std::chrono::milliseconds timeout);

// What HTTPCall makes of an answer: the HTTP status and the body (or why reading it failed).
// `url` is only used in log lines.
Result<std::string> UnwrapHTTPResponse(long status, const Result<std::string>& body,
                                       std::string_view url);

}  // namespace korvel
