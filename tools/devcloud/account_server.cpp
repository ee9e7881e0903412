/*
 * Signs users in and keeps their accounts, one-time codes and sessions as JSON documents in the
 * server's StateStore. SignIn creates the account when needed, then stores a code and a session id
 * that both lead back to the user name. RedeemCode trades the code for the profile, while
 * SessionUser resolves the session id for LoginKey and SetNickname until Logout erases it.
 * RegisterAccountServer ties the handlers to their routes and adds the account operations and
 * local bind endpoints.
 */
#include "devcloud/account_server.h"

#include <cstdint>
#include <ctime>

#include "common/uuid.h"
#include "devcloud/account_operations_server.h"
#include "devcloud/local_bind_server.h"

namespace korvel::devcloud {

namespace {

// Documents: "accounts" {username: profile}, "codes" {code: {"username","state"}},
// "account_sessions" {session id: username}.
constexpr const char* kAccounts = "accounts";
constexpr const char* kCodes = "codes";
constexpr const char* kSessions = "account_sessions";
// "nickname_days" {username: day of the last nickname change, days since the epoch}.
constexpr const char* kNicknameDays = "nickname_days";

// The account, created with a profile of its own on first sign-in.
Json EnsureAccount(StateStore& state, const std::string& username) {
  // Filled inside the change on both paths, so lookup and creation are one update and two first
  // sign-ins under the same name cannot both create the account.
  Json profile;
  (void)state.Update(kAccounts, [&](Json& accounts) {
    if (!accounts.is_object()) accounts = Json::object();
    if (accounts.contains(username)) {
      profile = accounts[username];
      return false;
    }
    // The first account gets 10001, the third 10003. Uids stay distinct only while accounts are
    // never removed, because the number comes from the count.
    const std::int64_t uid = 10000 + static_cast<std::int64_t>(accounts.size()) + 1;
    // For uid 10001 the phone is "138" followed by 10010001, eleven digits in all. The .invalid
    // domain is reserved, so the e-mail address can never belong to anyone.
    profile = {{"vordaid", "vorda-" + NewSecret().substr(0, 16)},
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
  // The type is tested before the text is read, because value() with a string default throws when
  // the member holds another type.
  if (!body || !body->is_object() || !body->value("username", Json()).is_string() ||
      body->value("username", std::string()).empty()) {
    return Refuse(kParamInvalid, "username required");
  }
  const std::string username = (*body)["username"];
  const std::string stateText = body->value("state", std::string());
  const Json profile = EnsureAccount(state, username);
  RecordSignIn(state, username, *body);
  const std::string code = NewSecret();
  const std::string sessionID = NewSecret();
  // The || stops at the first failure, so no session is stored when the code could not be.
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

// The auto-login key is answered bare, without the envelope, as the real server does.
Answer LoginKey(StateStore& state, const httplib::Request& request) {
  const std::string user = SessionUser(state, request);
  // The empty test is needed on its own: without a session user is "", and a request lacking the
  // username parameter also yields "", so the comparison alone would let it through.
  if (user.empty() || user != request.get_param_value("username")) {
    return {.status = 401, .body = {{"error", "not signed in"}}};
  }
  return {.status = 200, .body = {{"autoLoginKey", "alk-" + NewSecret()}}};
}

// Nicknames are at most 32 bytes without markup, and change at most once a day.
Answer SetNickname(StateStore& state, const httplib::Request& request) {
  const std::string user = SessionUser(state, request);
  if (user.empty()) return Refuse(401, "not signed in", 401);
  auto body = JsonBody(request);
  if (!body || !body->is_object() || !body->value("nickname", Json()).is_string()) {
    return Refuse(kParamInvalid, "nickname required");
  }
  const std::string nickname = (*body)["nickname"];
  // size() counts bytes, so ten Chinese characters (30 bytes in UTF-8) fit and eleven (33) do not.
  if (nickname.empty() || nickname.size() > 32 || nickname.find('<') != std::string::npos) {
    return Refuse(10011, "nickname illegal");
  }
  // Whole days in UTC: second 86399 is day 0 and 86400 is day 1, so the next change is possible
  // from midnight UTC, not 24 hours later.
  const std::int64_t today = std::time(nullptr) / 86400;
  bool again = false;
  (void)state.Update(kNicknameDays, [&](Json& days) {
    if (!days.is_object()) days = Json::object();
    // The default -1 matches no real day, so a first change passes. Testing and noting the day in
    // one update keeps two simultaneous requests from both passing.
    again = days.value(user, std::int64_t{-1}) == today;
    days[user] = today;
    return !again;
  });
  if (again) return Refuse(10021, "nickname update once for one day");
  (void)UpdateAccount(state, user, [&](Json& profile) {
    profile["nickname"] = nickname;
    return true;
  });
  return Ok();
}

}  // namespace

void RegisterAccountServer(Server& server) {
  const std::string base(kAccountPrefix);
  StateStore& state = server.State();
  server.Post(base + "/devcloud/signin",
              [&state](const httplib::Request& request) { return SignIn(state, request); });
  server.Get(base + "/oauth2/logout",
             [&state](const httplib::Request& request) { return Logout(state, request); });
  server.Get(base + "/api/daemon/registerloginkey",
             [&state](const httplib::Request& request) { return LoginKey(state, request); });
  server.Post(base + "/api/daemon/userinfo",
              [&state](const httplib::Request& request) { return SetNickname(state, request); });
  RegisterAccountOperations(server, base);
  RegisterLocalBindEndpoints(server, kAccountPrefix);
}

// Lookup and removal share one update, so a code cannot be redeemed twice at once. The state is
// compared only afterwards: a code issued for "a" and tried with "b" fails, and a retry with "a"
// then finds it gone.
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

std::string SessionUser(StateStore& state, const httplib::Request& request) {
  // The header wins; the cookie is read only when the header is missing or empty.
  std::string sessionID = request.get_header_value("X-KorvelID-SessionID");
  if (sessionID.empty()) sessionID = CookieValue(request, "X-KorvelID-SessionID");
  const Json sessions = state.Get(kSessions);
  if (sessionID.empty() || !sessions.is_object() || !sessions.contains(sessionID)) return {};
  return sessions[sessionID].get<std::string>();
}

// The change edits the stored profile in place while the store's lock is held, so it must not call
// the same StateStore. What it returns goes both to Update and to the caller.
bool UpdateAccount(StateStore& state, const std::string& username,
                   const std::function<bool(Json& profile)>& change) {
  bool changed = false;
  (void)state.Update(kAccounts, [&](Json& accounts) {
    if (!accounts.is_object() || !accounts.contains(username)) return false;
    changed = change(accounts[username]);
    return changed;
  });
  return changed;
}

std::vector<std::string> AccountNames(StateStore& state) {
  std::vector<std::string> names;
  const Json accounts = state.Get(kAccounts);
  if (!accounts.is_object()) return names;
  for (const auto& [name, profile] : accounts.items()) names.push_back(name);
  return names;
}

// nullptr becomes JSON null, which RedeemCode tests for to report a missing account.
Json AccountProfile(StateStore& state, const std::string& username) {
  const Json accounts = state.Get(kAccounts);
  if (!accounts.is_object() || !accounts.contains(username)) return nullptr;
  return accounts[username];
}

}  // namespace korvel::devcloud
