/*
 * Sends one server request and reduces the answer to data bytes or an error. HTTPCall builds the
 * request under Rules, sends it through the process-wide Client and passes status and body to
 * UnwrapHTTPResponse. That judges the status first, then leaves the envelope to
 * UnwrapResponseBody, with MapRefusal to pick the error for a server code.
 */
#include "common/http_call.h"

#include <array>
#include <utility>

#include "common/http_client.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/response_envelope.h"

namespace korvel {

namespace {

HTTPClient& Client() {
  // Never destroyed: worker threads may still be in a call while the process exits.
  static auto* client = new HTTPClient();
  return *client;
}

const HTTPRequestRules& Rules() {
  static const HTTPRequestRules rules{.jsonContentTypeByDefault = true,
                                      .cookieHeaders = {"token", "X-KorvelID-SessionID"}};
  return rules;
}

Error MapRefusal(const ResponseSt& envelope) {
  // Several codes may share one error, as 10000 and 10005 do. The array size must equal the number
  // of rows: a spare slot would hold code 0 with a null pointer, which the loop below would
  // dereference for code 0.
  static const std::array<std::pair<std::int64_t, const Error*>, 14> kCodes{{
      {2004, &ErrRecordNotExist},
      {9999, &ErrNetworkFail},
      {10004, &ErrNetworkFail},
      {10000, &ErrParamInvalid},
      {10002, &ErrParamInvalid},
      {10005, &ErrParamInvalid},
      {10008, &ErrParamInvalid},
      {10009, &ErrParamInvalid},
      {10001, &ErrParamsFormat},
      {10003, &ErrParamsFormat},
      {10006, &ErrCodeCheck},
      {10007, &ErrCaptchaTooFast},
      {10011, &ErrNicknameIllegal},
      {10021, &ErrNicknameOncePerDay},
  }};
  // These two stay outside the table because they carry the envelope's data, while table entries
  // are returned unchanged.
  if (envelope.Code == 10016) return ErrPassword.WithData(envelope.Data);
  if (envelope.Code == 10022) return ErrPhoneOrEmailExist.WithData(envelope.Data);
  for (const auto& [code, error] : kCodes) {
    if (code == envelope.Code) return *error;
  }
  KLOG_DEBUG("parse response data error. code:[{}], msg:[{}]", envelope.Code, envelope.Message);
  return PlainRefusal(envelope);
}

}  // namespace

Result<std::string> UnwrapHTTPResponse(long status, const Result<std::string>& body,
                                       std::string_view url) {
  // The status outranks the body, so a 401 whose body could not be read still gives
  // ErrLoginExpired.
  if (status != 200) {
    KLOG_ERROR("http response code:[{}],url={}", status, url);
    return Fail(status == 401 ? ErrLoginExpired : ErrNetworkFail);
  }
  return UnwrapResponseBody(body, url, &MapRefusal);
}

Result<std::string> HTTPCall(std::string_view method, const std::string& url,
                             const std::optional<HTTPHeaders>& headers,
                             const std::optional<nlohmann::json>& query,
                             const std::optional<nlohmann::json>& body,
                             const std::optional<HTTPHeaders>& cookies) {
  auto request = BuildHTTPRequest(method, url, headers, query, body, cookies, Rules());
  if (!request) {
    // A server address without a scheme, or none at all: nothing can be sent.
    KLOG_ERROR("http request failed: {}, url={}", request.error().Text(), RedactedURL(url));
    return Fail(ErrNetworkFail);
  }
  // No sink is set, so the body is collected in memory, and an answer beyond the limit makes Send
  // fail.
  auto response = Client().Send(*request, {.bodyLimit = kJSONAnswerLimit});
  // Covers failures without a usable response. If the body breaks off after a complete head, Send
  // still returns a response with the error in its body, and UnwrapHTTPResponse deals with it.
  if (!response) return Fail(ErrNetworkFail);
  return UnwrapHTTPResponse(response->status, response->body, RedactedURL(url));
}

// Send reads the limit when it sets up a transfer, so one already running keeps the old value.
void SetHTTPCallTimeout(std::chrono::milliseconds timeout) { Client().SetTimeout(timeout); }

}  // namespace korvel
