/*
 * Signs machines in to the application cloud and answers what a signed-in client asks for. Login
 * and Refresh store a random token with its user, machine and expiry in one document; the white
 * list, message and vorda requests look it up again through ValidGrant, so no handler keeps a
 * session in memory. Logout and refresh erase the token's entry, which ends it at once, while an
 * expired entry is just no longer accepted. The two requests below /devcloud/ fill the documents
 * that the white list and message requests read.
 */
#include "devcloud/axcloud_server.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include "common/crypto.h"
#include "common/uuid.h"
#include "devcloud/account_server.h"
#include "devcloud/axcloud_files_server.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

namespace {

// Document "axcloud_tokens": {token: {"username", "expires" (Unix seconds), "machine_id"}}.
constexpr const char* kTokens = "axcloud_tokens";
// Every issued token counts from its own moment of issue, so a refresh gives a full 24 hours
// (86400 seconds) again, not the rest of the old token's time.
constexpr std::chrono::hours kTokenLifetime{24};
constexpr std::int64_t kRefreshCycle = 86400;

// A new token for `username`; its expiry in Unix seconds goes to `expires`.
std::string IssueToken(StateStore& state, const std::string& username, const std::string& machineID,
                       std::int64_t& expires) {
  std::string token = NewUUID();
  // Without the dashes a UUID in its usual form shrinks from 36 characters to 32.
  std::erase(token, '-');
  expires = UnixNow() + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count();
  (void)state.Update(kTokens, [&](Json& tokens) {
    // Before the first login there may be no object here, and storing by key needs one.
    if (!tokens.is_object()) tokens = Json::object();
    // The machine goes into the grant so that Refresh can hand it on to the next token and
    // HasLiveToken can search for it.
    tokens[token] = {{"username", username}, {"expires", expires}, {"machine_id", machineID}};
    return true;
  });
  return token;
}

// The machine header is checked before RedeemCode is called, so a request without it is refused
// with its code still untouched.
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
  // The answer is the account's profile with the session's members set on top; a profile member of
  // the same name would be overwritten.
  Json data = *profile;
  data["openid"] = "open-" + (*profile)["uid"].get<std::string>();
  data["token"] = token;
  data["machine_id"] = machineID;
  // Clients get the expiry as RFC 3339 text; the stored grant keeps it in Unix seconds, which is
  // what the checks compare.
  data["expiry"] = Rfc3339(expires);
  data["file_size_max"] = FileLimits(state).fileSizeMax;
  data["refresh_cycle"] = kRefreshCycle;
  return Ok(std::move(data));
}

// Replaces a valid token by a new one and answers the renewed session; 401 for any other.
Answer Refresh(StateStore& state, const httplib::Request& request) {
  std::string token = request.get_header_value("token");
  if (token.empty()) token = CookieValue(request, "token");
  Json grant;
  (void)state.Update(kTokens, [&](Json& tokens) {
    // The callback returns true only when it has changed the document. An unknown token leaves
    // `grant` null, which is refused below.
    if (!tokens.is_object() || !tokens.contains(token)) return false;
    grant = tokens[token];
    // A token is good for one refresh: it is erased as it is read, before its expiry is looked at,
    // so a second refresh with it gets 401 and an expired one is cleared away too.
    tokens.erase(token);
    return true;
  });
  if (grant.is_null() || grant.value("expires", std::int64_t{0}) < UnixNow()) {
    return Refuse(401, "token expired", 401);
  }
  const std::string username = grant.value("username", std::string());
  const Json profile = AccountProfile(state, username);
  // The account may have gone since the login. The old token is already erased by now, so the
  // client has to log in again.
  if (profile.is_null()) return Refuse(401, "no such account", 401);
  std::int64_t expires = 0;
  const std::string renewed =
      IssueToken(state, username, grant.value("machine_id", std::string()), expires);
  // UID goes out as a number, so the account's uid must be decimal text. TimeOut is the time left
  // in seconds, about 86400 for a new token, where expiry is a point in time.
  return Ok({{"token", renewed},
             {"expiry", Rfc3339(expires)},
             {"file_size_max", FileLimits(state).fileSizeMax},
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
               {"TimeOut", expires - UnixNow()}}}});
}

// Document "axcloud_whitelist": the array of white-list items every system gets.
constexpr const char* kWhiteList = "axcloud_whitelist";

// The three system parameters must be present, but their values are not looked at, since the list
// does not depend on them.
Answer WhiteList(StateStore& state, const httplib::Request& request) {
  if (ValidGrant(state, RequestToken(request)).is_null()) {
    return Refuse(401, "token expired", 401);
  }
  for (const char* key : {"os_name", "os_edition", "os_version"}) {
    if (!request.has_param(key)) return Refuse(10000, std::string(key) + " required");
  }
  // A list that was never set is answered as an empty array, so a client gets an array either way.
  const Json list = state.Get(kWhiteList);
  return Ok(list.is_array() ? list : Json::array());
}

// Sets the white list: the body is the array of items.
Answer SetWhiteList(StateStore& state, const httplib::Request& request) {
  auto body = JsonBody(request);
  if (!body || !body->is_array()) return Refuse(10001, "body must be a JSON array");
  if (auto st = state.Put(kWhiteList, *body); !st) return Refuse(9999, st.error().Text(), 500);
  return Ok();
}

// Ends the token's application-cloud session; an unknown token is already ended.
Answer AxcloudLogout(StateStore& state, const httplib::Request& request) {
  const std::string token = RequestToken(request);
  // Becomes true for an expired token as well, since only its presence in the document counts
  // here.
  bool known = false;
  (void)state.Update(kTokens, [&](Json& tokens) {
    if (!tokens.is_object() || !tokens.contains(token)) return false;
    tokens.erase(token);
    known = true;
    return true;
  });
  return Ok({{"logged_out", known}});
}

// The vorda access token, for requests signed with the client secret: key = MD5(secret + token).
Answer VordaAccessToken(StateStore& state, const std::string& clientSecret,
                        const httplib::Request& request) {
  // Only the cookie is read here, not the "token" header, and the key must be computed over that
  // same cookie value.
  const std::string token = CookieValue(request, "token");
  if (ValidGrant(state, token).is_null()) return Refuse(401, "token expired", 401);
  if (request.get_param_value("key") != Md5Hex(clientSecret + token)) {
    return Refuse(10000, "key does not match");
  }
  // Derived from the token, so nothing is stored: the same token gives the same access token,
  // "vat-" and 32 hex digits, and a refreshed token gives another.
  return Ok({{"access_token", "vat-" + Sha256Hex("vorda:" + token).substr(0, 32)}});
}

// Document "axcloud_messages": {username: [message, ...]}, the messages each account is sent.
constexpr const char* kMessages = "axcloud_messages";

// The account's messages after `seqid`: those whose msgid is a number above it, and those whose
// msgid is no number at all (a faulty message is sent until it is taken away).
Answer PullMessages(StateStore& state, const httplib::Request& request) {
  const Json grant = ValidGrant(state, RequestToken(request));
  if (grant.is_null()) return Refuse(401, "token expired", 401);
  if (request.get_header_value("X-Machine-ID").empty())
    return Refuse(10000, "X-Machine-ID required");
  std::int64_t seqId = 0;
  try {
    // A missing seqid is empty text, on which stoll throws, so it is refused like a word.
    seqId = std::stoll(request.get_param_value("seqid"));
  } catch (const std::exception&) {
    return Refuse(10000, "seqid must be a number");
  }
  const Json all = state.Get(kMessages);
  const std::string username = grant.value("username", std::string());
  Json answer = Json::array();
  if (all.is_object() && all.contains(username) && all[username].is_array()) {
    for (const Json& message : all[username]) {
      // A message that is no object, or has no msgid, gets a null id and therefore counts as not
      // numeric.
      const Json id = message.is_object() ? message.value("msgid", Json()) : Json();
      std::int64_t number = 0;
      bool numeric = false;
      if (id.is_string()) {
        try {
          std::size_t used = 0;
          number = std::stoll(id.get<std::string>(), &used);
          // The whole text must be the number. With seqid 5, "7" is sent and "5" is not, while
          // "7a" has only one of its two characters used and is sent as faulty. A number too large
          // for stoll throws and is sent too.
          numeric = used == id.get<std::string>().size();
        } catch (const std::exception&) {
        }
      }
      if (!numeric || number > seqId) answer.push_back(message);
    }
  }
  // Nothing to send is a refusal with its own code, not an empty array; an account without any
  // messages gets the same.
  if (answer.empty()) return Refuse(2004, "record not exist");
  return Ok(std::move(answer));
}

// Sets the messages of an account: {"username": ..., "messages": [...]}.
Answer SetMessages(StateStore& state, const httplib::Request& request) {
  auto body = JsonBody(request);
  if (!body || !body->is_object() || !body->contains("username") ||
      !(*body)["username"].is_string() || !body->contains("messages") ||
      !(*body)["messages"].is_array()) {
    return Refuse(10001, "body must be {\"username\": string, \"messages\": array}");
  }
  auto st = state.Update(kMessages, [&](Json& all) {
    if (!all.is_object()) all = Json::object();
    // Replaces this account's messages as a whole and leaves other accounts alone; an empty array
    // clears them.
    all[(*body)["username"].get<std::string>()] = (*body)["messages"];
    return true;
  });
  if (!st) return Refuse(9999, st.error().Text(), 500);
  return Ok();
}

}  // namespace

// The result may be empty; ValidGrant answers null for that, so callers need no check of their
// own.
std::string RequestToken(const httplib::Request& request) {
  std::string token = request.get_header_value("token");
  if (token.empty()) token = CookieValue(request, "token");
  return token;
}

Json ValidGrant(StateStore& state, const std::string& token) {
  const Json tokens = state.Get(kTokens);
  if (token.empty() || !tokens.is_object() || !tokens.contains(token)) return nullptr;
  const Json& grant = tokens[token];
  // The second of expiry still counts as valid: a grant with expires 1000 is accepted at 1000 and
  // refused at 1001. Refresh and HasLiveToken draw the same line, and the three must stay alike.
  if (grant.value("expires", std::int64_t{0}) < UnixNow()) return nullptr;
  return grant;
}

bool HasLiveToken(StateStore& state, const std::string& machineId) {
  const Json tokens = state.Get(kTokens);
  // An empty id would otherwise match a grant that has no machine_id.
  if (machineId.empty() || !tokens.is_object()) return false;
  const std::int64_t now = UnixNow();
  for (const auto& [token, grant] : tokens.items()) {
    // Tokens are the keys, so finding a machine means walking the grants; one live token is
    // enough, whichever user it belongs to.
    if (grant.value("machine_id", std::string()) == machineId &&
        grant.value("expires", std::int64_t{0}) >= now) {
      return true;
    }
  }
  return false;
}

void RegisterAxcloudServer(Server& server) {
  const std::string api = std::string(kAxcloudPrefix) + "/api/v0";
  // The handlers keep a reference to this store, so it must live as long as the server answers
  // requests.
  StateStore& state = server.State();
  server.Post(api + "/login",
              [&state](const httplib::Request& request) { return Login(state, request); });
  server.Get(api + "/refresh",
             [&state](const httplib::Request& request) { return Refresh(state, request); });
  server.Get(api + "/logout",
             [&state](const httplib::Request& request) { return AxcloudLogout(state, request); });
  server.Get(api + "/access/list",
             [&state](const httplib::Request& request) { return WhiteList(state, request); });
  server.Post(std::string(kAxcloudPrefix) + "/devcloud/whitelist",
              [&state](const httplib::Request& request) { return SetWhiteList(state, request); });
  server.Get(api + "/msg/client",
             [&state](const httplib::Request& request) { return PullMessages(state, request); });
  server.Post(std::string(kAxcloudPrefix) + "/devcloud/messages",
              [&state](const httplib::Request& request) { return SetMessages(state, request); });
  server.Get(api + "/vordaAccessToken", [&state](const httplib::Request& request) {
    return VordaAccessToken(state, std::string(kDevClientSecret), request);
  });
}

}  // namespace korvel::devcloud
