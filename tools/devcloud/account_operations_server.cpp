/*
 * Answers the HTTP requests with which a signed-in user manages an account: checking and changing
 * the password, listing and removing devices, moving a phone number or email address, unlinking a
 * platform and reading the profile. Handlers resolve the session to a user name, validate the
 * input, then read or change two places in the shared StateStore: the account profile, and a
 * per-user security entry with the password digest, tokens, codes and devices. Changing an address
 * takes an order of calls: a password check yields a token, a code is sent to the address, and the
 * update needs both. RecordSignIn fills the security entry from outside these handlers.
 */
#include "devcloud/account_operations_server.h"

#include <algorithm>

#include "common/crypto.h"
#include "devcloud/account_server.h"

namespace korvel::devcloud {

namespace {

// State key of an object that maps each user name to its security entry: password_sha256,
// password_failures, tokens, codes and devices. Parts appear only when first written, so readers
// must supply defaults.
constexpr const char* kSecurity = "account_security";
// State key of an object that maps each bind key to the address it may move (target) and the
// account that held it when the key was issued (owner).
constexpr const char* kBindKeys = "bind_keys";

// Password tokens are good for ten minutes and one address change.
constexpr std::int64_t kTokenLifetime = 600;

Answer NotSignedIn() { return Refuse(401, "not signed in", 401); }

// The prefix is part of every stored digest: change it and no password already recorded will match
// again.
std::string Digest(const std::string& password) { return Sha256Hex("devcloud:" + password); }

bool IsEmail(const std::string& target) { return target.find('@') != std::string::npos; }

// "138****0001", "i***@devcloud.invalid": what the profile shows of an address.
std::string Masked(const std::string& text) {
  if (text.empty()) return text;
  const auto at = text.find('@');
  if (at != std::string::npos) return text.substr(0, 1) + "***" + text.substr(at);
  // Showing three leading and four trailing characters would reveal all of a text of seven or
  // fewer, so those become stars only. Eight characters are the shortest partly shown: "12345678"
  // gives "123****5678".
  if (text.size() <= 7) return std::string(text.size(), '*');
  return text.substr(0, 3) + "****" + text.substr(text.size() - 4);
}

// A non-empty string member of the JSON body, or nothing.
std::string BodyText(const Json& body, const char* key) {
  // On a body that is not an object, find gives end(), so RecordSignIn can pass any JSON here. A
  // missing member, a wrong type and an empty string all come back as "", which callers treat as
  // absent.
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class AccountOperations {
 public:
  explicit AccountOperations(StateStore& state) : state_(state) {}

  // Trades the password for a token that UpdatePhoneEmail later demands. A missing password goes
  // to RefuseWrongPassword as "" and so counts as a failure too.
  Answer CheckPassword(const httplib::Request& request) {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    auto body = JsonBody(request);
    if (!body || !body->is_object()) return Refuse(kParamInvalid, "param invalid");
    if (auto refused = RefuseWrongPassword(user, BodyText(*body, "password"))) return *refused;
    const std::string token = NewSecret();
    (void)ChangeSecurity(user, [&](Json& entry) {
      Json& tokens = entry["tokens"];
      // The lookup above creates a null when the member is missing; it must become an object
      // before a key is added.
      if (!tokens.is_object()) tokens = Json::object();
      // The value stored is the expiry second, not the time of issue. A token made at 1000 holds
      // 1600; UpdatePhoneEmail still takes it at 1600 and refuses it from 1601.
      tokens[token] = UnixNow() + kTokenLifetime;
      return true;
    });
    return Ok({{"password_token", token}});
  }

  Answer ListDevices(const httplib::Request& request) const {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    const auto index = PositiveParam(request, "page_index");
    const auto size = PositiveParam(request, "page_size");
    // PositiveParam gives 0 for a missing or malformed number, so this one test covers those as
    // well as a literal zero.
    if (index <= 0 || size <= 0) return Refuse(kParamInvalid, "param invalid");
    const Json devices = Security(user).value("devices", Json::array());
    Json list = Json::array();
    // Pages count from 1. With 13 devices and a size of 10, page 2 starts at index 10 and yields
    // three entries; page 3 yields an empty list, with the total still 13.
    const std::int64_t first = (index - 1) * size;
    for (std::int64_t i = first; i < first + size && i < static_cast<std::int64_t>(devices.size());
         ++i) {
      list.push_back(devices[static_cast<std::size_t>(i)]);
    }
    return Ok({{"list", list},
               {"Page",
                {{"page_index", index},
                 {"page_size", size},
                 {"total", static_cast<std::int64_t>(devices.size())}}}});
  }

  Answer RemoveDevice(const httplib::Request& request) {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    auto body = JsonBody(request);
    const std::string id = body && body->is_object() ? BodyText(*body, "id") : "";
    // An empty id must stop here: the comparison below reads a device without an id as "", and
    // would match it.
    if (id.empty()) return Refuse(kParamInvalid, "param invalid");
    const bool removed = ChangeSecurity(user, [&](Json& entry) {
      Json& devices = entry["devices"];
      if (!devices.is_array()) return false;
      const auto before = devices.size();
      devices.erase(std::remove_if(devices.begin(), devices.end(),
                                   [&](const Json& d) { return d.value("id", "") == id; }),
                    devices.end());
      // An unchanged size means that no device had this id; the false travels through
      // ChangeSecurity and becomes the "record not exist" answer.
      return devices.size() != before;
    });
    if (!removed) return Refuse(kRecordNotExist, "record not exist");
    return Ok();
  }

  Answer ResetPassword(const httplib::Request& request) {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    auto body = JsonBody(request);
    // The new password is checked before the old one, so a request without it is refused without
    // adding to the failure count.
    if (!body || !body->is_object() || BodyText(*body, "password").empty()) {
      return Refuse(kParamInvalid, "param invalid");
    }
    // An account with no recorded password is refused here whatever is sent; its first password
    // comes through SetPassword or RecordSignIn.
    if (auto refused = RefuseWrongPassword(user, BodyText(*body, "old_password"))) return *refused;
    (void)ChangeSecurity(user, [&](Json& entry) {
      entry["password_sha256"] = Digest(BodyText(*body, "password"));
      return true;
    });
    return Ok();
  }

  Answer SetPassword(const httplib::Request& request) {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    auto body = JsonBody(request);
    const std::string password = body && body->is_object() ? BodyText(*body, "password") : "";
    if (password.empty()) return Refuse(kParamInvalid, "param invalid");
    bool alreadySet = false;
    (void)ChangeSecurity(user, [&](Json& entry) {
      // The test sits inside the change so that it looks at the same entry the digest is written
      // to. The flag carries the reason out, since a bare false would not tell the caller why
      // nothing changed.
      alreadySet = entry.contains("password_sha256");
      if (alreadySet) return false;
      entry["password_sha256"] = Digest(password);
      return true;
    });
    if (alreadySet) return Refuse(kPasswordSet, "password already set");
    return Ok();
  }

  Answer SendCode(const httplib::Request& request) {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    auto body = JsonBody(request);
    const std::string target = body && body->is_object() ? BodyText(*body, "phone_or_email") : "";
    if (target.empty() || target.size() > 254) return Refuse(kParamInvalid, "param invalid");
    bool tooFast = false;
    (void)ChangeSecurity(user, [&](Json& entry) {
      Json& codes = entry["codes"];
      if (!codes.is_object()) codes = Json::object();
      // The cooldown is kept per address within the user's entry, so another address can be asked
      // for at once. With a code sent at 1000, requests are refused until the clock reaches 1000 +
      // kCodeCooldown.
      if (codes.contains(target) &&
          UnixNow() - codes[target].value("sent_at", std::int64_t{0}) < kCodeCooldown) {
        tooFast = true;
        return false;
      }
      // Replaces the earlier code for this address, which stops being accepted from then on.
      codes[target] = {{"code", NewVerificationCode()}, {"sent_at", UnixNow()}};
      return true;
    });
    if (tooFast) return Refuse(kCodeTooFast, "send captcha too fast");
    return Ok({{"cd", kCodeCooldown}});
  }

  // The last code sent to an address, as the user would read it in the message.
  Answer Outbox(const httplib::Request& request) const {
    const std::string target = request.get_param_value("to");
    // Needs no session: the address alone selects the code, looked up across the accounts.
    // UpdatePhoneEmail erases a code once used, so it can no longer be read from that account.
    for (const std::string& user : AccountNames(state_)) {
      const Json codes = Security(user).value("codes", Json::object());
      if (codes.contains(target)) return Ok({{"code", codes[target].value("code", "")}});
    }
    return Refuse(kRecordNotExist, "record not exist");
  }

  // Gives the user a new phone or email, taking it from another account if need be. That case
  // takes two calls: the first is refused with a bind key, the second repeats the request with
  // that key. The refusal spends neither token nor code, so both serve again while the token
  // lasts.
  Answer UpdatePhoneEmail(const httplib::Request& request) {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    auto body = JsonBody(request);
    if (!body || !body->is_object()) return Refuse(kParamInvalid, "param invalid");
    const std::string target = BodyText(*body, "phone_or_email");
    const std::string code = BodyText(*body, "code");
    const std::string token = BodyText(*body, "password_token");
    const std::string bindKey = BodyText(*body, "bind_key");
    if (target.empty() || code.empty() || token.empty()) {
      return Refuse(kParamInvalid, "param invalid");
    }
    // A copy, used for the checks only; the spent token and code are erased through ChangeSecurity
    // at the end.
    const Json entry = Security(user);
    const Json tokens = entry.value("tokens", Json::object());
    // contains must come first: indexing a const Json requires the key to be present.
    if (!tokens.contains(token) || tokens[token].get<std::int64_t>() < UnixNow()) {
      return Refuse(kTokenInvalid, "password token invalid");
    }
    const Json codes = entry.value("codes", Json::object());
    if (!codes.contains(target) || codes[target].value("code", "") != code) {
      return Refuse(kCodeCheck, "code check error");
    }
    const char* field = IsEmail(target) ? "email" : "phone";
    const std::string holder = Holder(field, target);
    // An address the user already holds is no conflict; it is written again and the token and code
    // are spent as usual.
    if (!holder.empty() && holder != user) {
      const Json keys = state_.Get(kBindKeys);
      // A key counts only for the address and the holder it was issued for. If the address has
      // passed to a third account meanwhile, the old key no longer fits and a new one is issued.
      const bool moving = !bindKey.empty() && keys.is_object() && keys.contains(bindKey) &&
                          keys[bindKey].value("target", "") == target &&
                          keys[bindKey].value("owner", "") == holder;
      if (!moving) {
        const std::string key = NewSecret();
        (void)state_.Update(kBindKeys, [&](Json& all) {
          if (!all.is_object()) all = Json::object();
          all[key] = {{"target", target}, {"owner", holder}};
          return true;
        });
        return Refuse(kAddressTaken, "phone or email exist", 200,
                      {{"bind_key", key}, {"holder", holder.substr(0, 1) + "***"}});
      }
      (void)UpdateAccount(state_, holder, [&](Json& profile) {
        // The former holder loses the address before the user gets it, so that Holder does not
        // find two accounts with the same value.
        profile[field] = "";
        return true;
      });
    }
    (void)UpdateAccount(state_, user, [&](Json& profile) {
      profile[field] = target;
      return true;
    });
    // The token and the code are spent.
    (void)ChangeSecurity(user, [&](Json& e) {
      e["tokens"].erase(token);
      e["codes"].erase(target);
      return true;
    });
    return Ok({{"phone_or_email", target}, {"type", field}});
  }

  Answer UnbindPlatform(const httplib::Request& request) {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    const std::string platform = request.matches[1];
    if (platform != "wechat") return Refuse(kParamInvalid, "unknown platform");
    const bool unlinked = UpdateAccount(state_, user, [](Json& profile) {
      // An empty nickname is what "not linked" looks like, so a repeated unbind has nothing to
      // clear and declines the change.
      if (profile.value("wechat_nickname", "").empty()) return false;
      profile["wechat_nickname"] = "";
      return true;
    });
    if (!unlinked) return Refuse(kRecordNotExist, "record not exist");
    return Ok();
  }

  Answer Profile(const httplib::Request& request) const {
    const std::string user = SessionUser(state_, request);
    if (user.empty()) return NotSignedIn();
    const Json profile = AccountProfile(state_, user);
    const std::string phone = profile.value("phone", "");
    const std::string email = profile.value("email", "");
    // passwordEmpty below tests for the digest's presence, the same condition under which
    // SetPassword agrees to store one.
    return Ok({{"region", profile.value("region", "")},
               {"username", user},
               {"nickname", profile.value("nickname", "")},
               {"phoneNumber", phone},
               {"email", email},
               {"profileImage", profile.value("profile_image", "")},
               {"passwordEmpty", !Security(user).contains("password_sha256")},
               {"encryptPhoneNumber", Masked(phone)},
               {"encryptEmail", Masked(email)}});
  }

 private:
  // Returns a copy, or an empty object for a user without an entry. Edits to the result are not
  // stored; use ChangeSecurity for those.
  Json Security(const std::string& user) const {
    const Json all = state_.Get(kSecurity);
    return all.is_object() && all.contains(user) ? all[user] : Json::object();
  }

  // Runs `change` on the user's entry inside a state update, first making sure that it is an
  // object. The callback's result goes both to Update and to the caller, so it must return true
  // exactly when it altered something.
  bool ChangeSecurity(const std::string& user, const std::function<bool(Json&)>& change) {
    bool changed = false;
    (void)state_.Update(kSecurity, [&](Json& all) {
      if (!all.is_object()) all = Json::object();
      Json& entry = all[user];
      if (!entry.is_object()) entry = Json::object();
      changed = change(entry);
      return changed;
    });
    return changed;
  }

  // The refusal for a password that is not the account's (counting the failures); nothing when
  // it is.
  std::optional<Answer> RefuseWrongPassword(const std::string& user, const std::string& password) {
    const Json entry = Security(user);
    if (entry.contains("password_sha256") && !password.empty() &&
        entry["password_sha256"] == Digest(password)) {
      return std::nullopt;
    }
    // Set inside the callback and reported as error_count: a stored 2 becomes 3, and a first
    // failure gives 1.
    std::int64_t failures = 0;
    (void)ChangeSecurity(user, [&](Json& e) {
      failures = e.value("password_failures", std::int64_t{0}) + 1;
      e["password_failures"] = failures;
      return true;
    });
    return Refuse(kPasswordWrong, "password error", 200, {{"error_count", failures}});
  }

  // The user holding `value` as their `field` ("phone" or "email"); empty when nobody does.
  std::string Holder(const char* field, const std::string& value) const {
    // Accounts lacking the field read as "", so `value` must not be empty or such an account would
    // match; UpdatePhoneEmail refuses an empty target beforehand.
    for (const std::string& name : AccountNames(state_)) {
      if (AccountProfile(state_, name).value(field, "") == value) return name;
    }
    return {};
  }

  static std::int64_t PositiveParam(const httplib::Request& request, const char* name) {
    const std::string text = request.get_param_value(name);
    // Signs, blanks and fractions are refused as non-digits. Nine digits at most keep stoll within
    // range and also the offset in ListDevices: 999,999,998 * 999,999,999 is about 10^18, under
    // the 64-bit limit of about 9.2 * 10^18.
    if (text.empty() || text.size() > 9 || !std::ranges::all_of(text, ::isdigit)) return 0;
    return std::stoll(text);
  }

  // Only a reference, taken from the server at registration; the store must outlive the handlers.
  StateStore& state_;
};

}  // namespace

void RegisterAccountOperations(Server& server, const std::string& prefix) {
  // Shared ownership keeps the object alive after this function returns, because each registered
  // handler holds a copy of the pointer.
  auto ops = std::make_shared<AccountOperations>(server.State());
  const auto bind = [ops](Answer (AccountOperations::*handler)(const httplib::Request&)) {
    return [ops, handler](const httplib::Request& r) { return ((*ops).*handler)(r); };
  };
  // A pointer to a const method is a different type that `bind` cannot accept, hence the second
  // helper for the read-only handlers.
  const auto bindConst = [ops](Answer (AccountOperations::*handler)(const httplib::Request&)
                                   const) {
    return [ops, handler](const httplib::Request& r) { return ((*ops).*handler)(r); };
  };
  server.Post(prefix + "/api/daemon/checkpwd", bind(&AccountOperations::CheckPassword));
  server.Get(prefix + "/api/daemon/devicelist", bindConst(&AccountOperations::ListDevices));
  server.Post(prefix + "/api/daemon/removedevice", bind(&AccountOperations::RemoveDevice));
  server.Post(prefix + "/api/daemon/resetpassword", bind(&AccountOperations::ResetPassword));
  server.Post(prefix + "/api/daemon/setpassword", bind(&AccountOperations::SetPassword));
  server.Post(prefix + "/api/daemon/sendcode", bind(&AccountOperations::SendCode));
  server.Post(prefix + "/api/daemon/updatephoneemail", bind(&AccountOperations::UpdatePhoneEmail));
  // The real server's path has two slashes after "api"; clients must send it that way.
  server.Post(prefix + "/api//daemon/unbindplatform/([^/]+)",
              bind(&AccountOperations::UnbindPlatform));
  server.Get(prefix + "/api/daemon/meteinfo", bindConst(&AccountOperations::Profile));
  server.Get(prefix + "/devcloud/outbox", bindConst(&AccountOperations::Outbox));
}

// Brings the profile and the security entry up to date for a sign-in. It does not check the
// password itself, and members missing from the body fall back to defaults.
void RecordSignIn(StateStore& state, const std::string& username, const Json& body) {
  const auto text = [&](const char* key, const std::string& fallback) {
    const std::string value = BodyText(body, key);
    return value.empty() ? fallback : value;
  };
  // A sign-in without a nickname leaves an existing link alone; only UnbindPlatform clears it.
  if (const std::string wechat = BodyText(body, "wechat_nickname"); !wechat.empty()) {
    (void)UpdateAccount(state, username, [&](Json& profile) {
      profile["wechat_nickname"] = wechat;
      return true;
    });
  }
  // Sign-ins that send no device code share this default, and therefore one device row per user.
  const std::string code = text("device_code", "devcloud-device");
  const std::string vordaid = AccountProfile(state, username).value("vordaid", "");
  const std::string password = BodyText(body, "password");
  (void)state.Update(kSecurity, [&](Json& all) {
    if (!all.is_object()) all = Json::object();
    Json& entry = all[username];
    if (!entry.is_object()) entry = Json::object();
    // Only the first password seen is recorded. A later sign-in must not overwrite one chosen
    // through SetPassword or ResetPassword.
    if (!password.empty() && !entry.contains("password_sha256")) {
      entry["password_sha256"] = Digest(password);
    }
    Json& devices = entry["devices"];
    if (!devices.is_array()) devices = Json::array();
    Json* device = nullptr;
    for (Json& d : devices) {
      // The device code identifies the row, so signing in again from a device refreshes its
      // details and keeps the id that RemoveDevice expects.
      if (d.value("deviceCode", "") == code) device = &d;
    }
    if (device == nullptr) {
      devices.push_back({{"id", NewSecret().substr(0, 12)}, {"deviceCode", code}});
      // Taken after the insertion, since push_back may move the array's elements and leave earlier
      // pointers dangling.
      device = &devices.back();
    }
    (*device)["deviceModel"] = text("device_model", "Desk 5");
    (*device)["deviceType"] =
        body.is_object() && body.value("device_type", Json()).is_number_integer()
            ? body["device_type"].get<std::int64_t>()
            : std::int64_t{1};
    (*device)["hostName"] = text("host_name", "devcloud");
    (*device)["osVersion"] = text("os_version", "6.0");
    (*device)["vordaid"] = vordaid;
    return true;
  });
}

}  // namespace korvel::devcloud
