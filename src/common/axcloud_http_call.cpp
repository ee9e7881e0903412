#include "common/axcloud_http_call.h"

#include "common/http_client.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/response_envelope.h"

namespace korvel::axcloud {

namespace {

HTTPClient& Client() {
  // Never destroyed: worker threads may still be in a call while the process exits.
  static auto* client = new HTTPClient();
  return *client;
}

const HTTPRequestRules& Rules() {
  static const HTTPRequestRules rules{.jsonContentTypeByDefault = false,
                                      .cookieHeaders = {"token"}};
  return rules;
}

Error MapRefusal(const ResponseSt& envelope) {
  if (envelope.Code == 2004) return ErrRecordNotExist;
  return PlainRefusal(envelope);
}

}  // namespace

Result<std::string> UnwrapHTTPResponse(long status, const Result<std::string>& body,
                                       std::string_view url) {
  if (status != 200) {
    KLOG_DEBUG("http response code:[{}],url={}", status, url);
    if (status == 404) return std::string();
    return Fail(status == 401 ? ErrLoginExpired : ErrNetworkFail);
  }
  return UnwrapResponseBody(body, url, &MapRefusal);
}

Result<std::string> HTTPCall(std::string_view method, const std::string& url,
                             const std::optional<HTTPHeaders>& headers,
                             const std::optional<nlohmann::json>& query,
                             const std::optional<nlohmann::json>& body) {
  auto request = BuildHTTPRequest(method, url, headers, query, body, std::nullopt, Rules());
  if (!request) {
    // A server address without a scheme, or none at all: nothing can be sent.
    KLOG_ERROR("http request failed: {}, url={}", request.error().Text(), RedactedURL(url));
    return Fail(ErrNetworkFail);
  }
  auto response = Client().Send(*request, {.bodyLimit = kJSONAnswerLimit});
  if (!response) return Fail(ErrNetworkFail);
  return UnwrapHTTPResponse(response->status, response->body, RedactedURL(url));
}

void SetHTTPCallTimeout(std::chrono::milliseconds timeout) { Client().SetTimeout(timeout); }

void SetHTTPCallStallLimit(std::chrono::seconds limit) { Client().SetStallLimit(limit); }

}  // namespace korvel::axcloud
