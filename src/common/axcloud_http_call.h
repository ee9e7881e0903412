// The application-cloud server call. It differs from the general call in what it sends (no
// default Content-Type, only "token" doubled as a cookie, no cookies map) and in how it reads
// answers (404 is an empty success, only server code 2004 is mapped).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_request.h"

namespace korvel::axcloud {

// Returns the data bytes (the envelope's "data" encoded again with sorted keys; empty when there
// is none, and on HTTP 404). Errors: ErrNetworkFail for transport failures and HTTP statuses
// other than 200, 401 and 404; ErrLoginExpired for 401; ErrRecordNotExist for server code 2004;
// otherwise a plain error with the server's message.
Result<std::string> HTTPCall(std::string_view method, const std::string& url,
                             const std::optional<HTTPHeaders>& headers,
                             const std::optional<nlohmann::json>& query,
                             const std::optional<nlohmann::json>& body);

// The overall limit of every later call in this process; zero (the default) means none.
void SetHTTPCallTimeout(std::chrono::milliseconds timeout);
// How long a later call may stall (HTTPClient::SetStallLimit); tests shorten it.
void SetHTTPCallStallLimit(std::chrono::seconds limit);

// What HTTPCall makes of an answer: the HTTP status and the body (or why reading it failed).
// `url` is only used in log lines.
Result<std::string> UnwrapHTTPResponse(long status, const Result<std::string>& body,
                                       std::string_view url);

}  // namespace korvel::axcloud
