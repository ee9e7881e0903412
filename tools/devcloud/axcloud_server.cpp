#include "devcloud/axcloud_server.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include "common/uuid.h"
#include "devcloud/account_server.h"

namespace korvel::devcloud {

namespace {

// Document "axcloud_tokens": {token: {"username", "expires" (Unix seconds), "machine_id"}}.
constexpr const char* kTokens = "axcloud_tokens";
constexpr std::chrono::hours kTokenLifetime{24};
constexpr std::int64_t kFileSizeMax = 10 * 1024 * 1024;
constexpr std::int64_t kRefreshCycle = 86400;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(std::int64_t unixSeconds) {
  const std::time_t t = unixSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A new token for `username`; its expiry in Unix seconds goes to `expires`.
std::string IssueToken(StateStore& state, const std::string& username, const std::string& machineID,
                       std::int64_t& expires) {
  std::string token = NewUUID();
  std::erase(token, '-');
  expires = Now() + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count();
  (void)state.Update(kTokens, [&](Json& tokens) {
    if (!tokens.is_object()) tokens = Json::object();
    tokens[token] = {{"username", username}, {"expires", expires}, {"machine_id", machineID}};
    return true;
  });
  return token;
}

Answer Login(StateStore& state, const httplib::Request& request) {
  auto body = JsonBody(request);
  if (!body || !body->is_object()) return Refuse(10001, "body must be a JSON object");
  const std::string machineID = request.get_header_value("X-Machine-ID");
  if (machineID.empty()) return Refuse(10000, "X-Machine-ID required");
  auto profile =
      RedeemCode(state, body->value("code", std::string()), body->value("state", std::string()));
  if (!profile) return Refuse(10000, "invalid code: " + profile.error().Text());
  std::int64_t expires = 0;
  const std::string token =
      IssueToken(state, (*profile)["username"].get<std::string>(), machineID, expires);
  Json data = *profile;
  data["openid"] = "open-" + (*profile)["uid"].get<std::string>();
  data["token"] = token;
  data["machine_id"] = machineID;
  data["expiry"] = Rfc3339(expires);
  data["file_size_max"] = kFileSizeMax;
  data["refresh_cycle"] = kRefreshCycle;
  return Ok(std::move(data));
}

// Replaces a valid token by a new one and answers the renewed session; 401 for any other.
Answer Refresh(StateStore& state, const httplib::Request& request) {
  std::string token = request.get_header_value("token");
  if (token.empty()) token = CookieValue(request, "token");
  Json grant;
  (void)state.Update(kTokens, [&](Json& tokens) {
    if (!tokens.is_object() || !tokens.contains(token)) return false;
    grant = tokens[token];
    tokens.erase(token);
    return true;
  });
  if (grant.is_null() || grant.value("expires", std::int64_t{0}) < Now()) {
    return Refuse(401, "token expired", 401);
  }
  const std::string username = grant.value("username", std::string());
  const Json profile = AccountProfile(state, username);
  if (profile.is_null()) return Refuse(401, "no such account", 401);
  std::int64_t expires = 0;
  const std::string renewed =
      IssueToken(state, username, grant.value("machine_id", std::string()), expires);
  return Ok({{"token", renewed},
             {"expiry", Rfc3339(expires)},
             {"file_size_max", kFileSizeMax},
             {"refresh_cycle", kRefreshCycle},
             {"info",
              {{"UID", std::stoll(profile["uid"].get<std::string>())},
               {"UserName", profile["username"]},
               {"NickName", profile["nickname"]},
               {"ProfileImage", profile["profile_image"]},
               {"Region", profile["region"]},
               {"Email", profile["email"]},
               {"Phone", profile["phone"]},
               {"WechatName", profile["wechat_nickname"]},
               {"TimeOut", expires - Now()}}}});
}

}  // namespace

void RegisterAxcloudServer(Server& server) {
  const std::string api = std::string(kAxcloudPrefix) + "/api/v0";
  StateStore& state = server.State();
  server.Post(api + "/login",
              [&state](const httplib::Request& request) { return Login(state, request); });
  server.Get(api + "/refresh",
             [&state](const httplib::Request& request) { return Refresh(state, request); });
}

}  // namespace korvel::devcloud
