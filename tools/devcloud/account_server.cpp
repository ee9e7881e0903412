#include "devcloud/account_server.h"

#include <cstdint>

#include "common/uuid.h"

namespace korvel::devcloud {

namespace {

// Documents: "accounts" {username: profile}, "codes" {code: {"username","state"}},
// "account_sessions" {session id: username}.
constexpr const char* kAccounts = "accounts";
constexpr const char* kCodes = "codes";
constexpr const char* kSessions = "account_sessions";

std::string Secret() {
  std::string id = NewUUID();
  std::erase(id, '-');
  return id;
}

// The account, created with a profile of its own on first sign-in.
Json EnsureAccount(StateStore& state, const std::string& username) {
  Json profile;
  (void)state.Update(kAccounts, [&](Json& accounts) {
    if (!accounts.is_object()) accounts = Json::object();
    if (accounts.contains(username)) {
      profile = accounts[username];
      return false;
    }
    const std::int64_t uid = 10000 + static_cast<std::int64_t>(accounts.size()) + 1;
    profile = {{"vordaid", "vorda-" + Secret().substr(0, 16)},
               {"uid", std::to_string(uid)},
               {"username", username},
               {"nickname", username},
               {"region", "CN"},
               {"profile_image", ""},
               {"email", username + "@devcloud.invalid"},
               {"phone", "138" + std::to_string(10000000 + uid)},
               {"wechat_nickname", ""}};
    accounts[username] = profile;
    return true;
  });
  return profile;
}

Answer SignIn(StateStore& state, const httplib::Request& request) {
  auto body = JsonBody(request);
  if (!body || !body->is_object() || !body->value("username", Json()).is_string() ||
      body->value("username", std::string()).empty()) {
    return Refuse(10001, "username required");
  }
  const std::string username = (*body)["username"];
  const std::string stateText = body->value("state", std::string());
  const Json profile = EnsureAccount(state, username);
  const std::string code = Secret();
  const std::string sessionID = Secret();
  if (!state.Update(kCodes,
                    [&](Json& codes) {
                      if (!codes.is_object()) codes = Json::object();
                      codes[code] = {{"username", username}, {"state", stateText}};
                      return true;
                    }) ||
      !state.Update(kSessions, [&](Json& sessions) {
        if (!sessions.is_object()) sessions = Json::object();
        sessions[sessionID] = username;
        return true;
      })) {
    return Refuse(9999, "cannot store the sign-in", 500);
  }
  return Ok({{"code", code},
             {"state", stateText},
             {"client_id", kLoginClientID},
             {"vordaid", profile["vordaid"]},
             {"session_id", sessionID},
             {"uid", profile["uid"]}});
}

// Ends the account session named by the "halvenco" cookie; an unknown one is already ended.
Answer Logout(StateStore& state, const httplib::Request& request) {
  const std::string sessionID = CookieValue(request, "halvenco");
  bool known = false;
  (void)state.Update(kSessions, [&](Json& sessions) {
    if (!sessions.is_object() || !sessions.contains(sessionID)) return false;
    sessions.erase(sessionID);
    known = true;
    return true;
  });
  return Ok({{"logged_out", known}});
}

}  // namespace

void RegisterAccountServer(Server& server) {
  const std::string base(kAccountPrefix);
  StateStore& state = server.State();
  server.Post(base + "/devcloud/signin",
              [&state](const httplib::Request& request) { return SignIn(state, request); });
  server.Get(base + "/oauth2/logout",
             [&state](const httplib::Request& request) { return Logout(state, request); });
}

korvel::Result<Json> RedeemCode(StateStore& state, const std::string& code,
                                const std::string& stateText) {
  Json issued;
  (void)state.Update(kCodes, [&](Json& codes) {
    if (!codes.is_object() || !codes.contains(code)) return false;
    issued = codes[code];
    codes.erase(code);  // one use, right or wrong
    return true;
  });
  if (issued.is_null()) return Fail("unknown or used code");
  if (issued.value("state", std::string()) != stateText) return Fail("state does not match");
  Json profile = AccountProfile(state, issued.value("username", std::string()));
  if (profile.is_null()) return Fail("no such account");
  return profile;
}

Json AccountProfile(StateStore& state, const std::string& username) {
  const Json accounts = state.Get(kAccounts);
  if (!accounts.is_object() || !accounts.contains(username)) return nullptr;
  return accounts[username];
}

}  // namespace korvel::devcloud
