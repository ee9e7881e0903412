/*
 * Builds the requests to the account server and the application-cloud server and turns their
 * answers into results. The two logouts swallow failures after logging them, so a caller can go on
 * whether or not the server was reached. The token and nickname calls report failures, and answers
 * are parsed without exceptions and checked for type before use. Server addresses come from the
 * configuration on each call.
 */
#include "axcloud/server_api.h"

#include <nlohmann/json.hpp>

#include "common/axcloud_http_call.h"
#include "common/crypto.h"
#include "common/env_config.h"
#include "common/http_call.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/settings.h"
#include "session/server_api.h"

namespace korvel::axcloud {

namespace {

using nlohmann::json;

std::string AccountServer() { return config::GetSetting(config::kKorvelIdOauthUri); }

// The auto-login key is read straight off the wire, without the servers' envelope.
HTTPClient& LoginKeyClient() {
  // Created on first use and never destroyed, so the client stays valid for threads still running
  // while the process exits.
  static auto* client = new HTTPClient();
  return *client;
}

}  // namespace

void SessLogout(const std::string& token) {
  auto answer = axcloud::HTTPCall("GET", session::AXCloudServerAPI() + "/logout",
                                  HTTPHeaders{{"token", token}}, std::nullopt, std::nullopt);
  if (!answer) KLOG_DEBUG("sess call logout error:[{}]", answer.error().Text());
}

void SvcLogout(const std::string& sessionId) {
  const std::string server = AccountServer();
  auto answer = korvel::HTTPCall("GET", server + "/oauth2/logout", HTTPHeaders{{"Referer", server}},
                                 std::nullopt, std::nullopt, HTTPHeaders{{"halvenco", sessionId}});
  if (answer) {
    KLOG_DEBUG("korvelid logout success, data:[{}]", *answer);
  } else {
    KLOG_DEBUG("korvelid logout failed, error:[{}]", answer.error().Text());
  }
}

// Building the request, sending it and reading the body can each fail, and each error is passed on
// unchanged. An answer without autoLoginKey is a success with an empty string, so callers must be
// ready for one; a key that is not a string is an error.
Result<std::string> GetVordaLoginToken(const std::string& username, const std::string& sessionId) {
  auto request = BuildHTTPRequest(
      "GET", AccountServer() + "/api/daemon/registerloginkey",
      HTTPHeaders{{"Content-Type", "application/json"}, {"X-KorvelID-SessionID", sessionId}},
      json{{"username", username}}, std::nullopt, std::nullopt, HTTPRequestRules{});
  if (!request) return Fail(request.error());
  auto response = LoginKeyClient().Send(*request, {.bodyLimit = kJSONAnswerLimit});
  if (!response) return Fail(response.error());
  if (!response->body) return Fail(response->body.error());
  const json body = json::parse(*response->body, nullptr, false);
  // The lookup is made only on an object. For anything else key is just a placeholder, and the
  // is_object test below has to come before it is compared or read.
  const auto key = body.is_object() ? body.find("autoLoginKey") : body.end();
  if (body.is_discarded() || !body.is_object() || (key != body.end() && !key->is_string())) {
    const std::string text = "parse response body error:[not a login key answer]";
    KLOG_ERROR("{}", text);
    return Fail(text);
  }
  return key == body.end() ? std::string() : key->get<std::string>();
}

Result<std::string> GetVordaAccessToken(const std::string& token) {
  const std::string server = config::GetAXCloudConf().AXCloudServerAddr;
  // The secret comes first and the token second; the order is part of the digest. Only the digest
  // and the token are sent, not the secret.
  const std::string key = Md5Hex(config::GetAXCloudConf().AXCloudClientSecret + token);
  auto data =
      korvel::HTTPCall("GET", server + "/api/v0/vordaAccessToken", HTTPHeaders{{"Referer", server}},
                       json{{"key", key}}, std::nullopt, HTTPHeaders{{"token", token}});
  if (!data) {
    KLOG_ERROR("get vorda access token error:[{}]", data.error().Text());
    // The cause goes to the log alone, because callers get the same error for a failed call and
    // for an unusable answer.
    return Fail(ErrNetworkFail);
  }
  const json value = json::parse(*data, nullptr, false);
  // The order counts: indexing a const object with a missing name is undefined, so contains must
  // be tested before the type.
  if (value.is_discarded() || !value.is_object() || !value.contains("access_token") ||
      !value["access_token"].is_string()) {
    KLOG_ERROR("get vorda access token error:[{}]", "no access_token in the answer");
    return Fail(ErrNetworkFail);
  }
  return value["access_token"].get<std::string>();
}

// Only the call's own failure is reported; the content of a successful answer is not looked at.
Status SetNickname(const std::string& nickname, const std::string& sessionId) {
  auto answer = korvel::HTTPCall(
      "POST", AccountServer() + "/api/daemon/userinfo",
      HTTPHeaders{{"Content-Type", "application/json"}, {"X-KorvelID-SessionID", sessionId}},
      std::nullopt, json{{"nickname", nickname}}, std::nullopt);
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace korvel::axcloud
