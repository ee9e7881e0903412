/*
 * Registers devices, binds their local users to accounts and checks captchas for those bindings. A
 * client fetches the public key, encrypts its identifiers with it and registers for a QOVID; a
 * signed-in user then binds a QOVID and UUID pair and gets a UBID, for which a captcha can be sent
 * and verified. Registrations, bindings and captchas share one document in the server's store,
 * changed through Update. The key pair is only in memory and is made anew when the endpoints are
 * registered, so a client must then fetch the key again.
 */
#include "devcloud/local_bind_server.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "common/crypto.h"
#include "common/log.h"
#include "common/uuid.h"
#include "devcloud/account_server.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

namespace {

// The registration's plain text: 16 UUID bytes, '@', 4-byte time stamp, '@', 64 hex digits.
constexpr std::size_t kRegistrationPlainSize = 86;
// Registration time stamps count seconds from this Unix time: a stamp of 100 means 1609430500.
constexpr std::int64_t kRegistrationEpoch = 1609430400;

// Capital letters are refused. Empty text would pass, but Register has checked the length before.
bool IsLowerHex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One object serves all the endpoints. Its keys do not change after construction and what it
// remembers is in the server's store, so its methods share no changing members.
class LocalBind {
 public:
  LocalBind(Server& server, RsaKeyPair keys) : server_(server), keys_(std::move(keys)) {}

  // The Referer names the server's own origin: scheme, host and port, no path.
  Answer Key(const httplib::Request& request) const {
    // The two are compared as whole strings, so a Referer with a trailing slash or with https is
    // refused as well.
    if (request.get_header_value("Referer") != "http://" + request.get_header_value("Host")) {
      return Refuse(kParamMissing, "param invalid");
    }
    // The PEM text as a whole is encoded once more, so the client decodes Base64 first and then
    // reads PEM.
    return Ok(Base64Encode(keys_.publicPem));
  }

  Answer Register(const httplib::Request& request) {
    auto body = JsonBody(request);
    if (!body) return Refuse(kParamMissing, "param invalid");
    const std::string machineId = Text(*body, "MachineID");
    const std::string serial = Text(*body, "SerialNumber");
    const std::string name = Text(*body, "Name");
    if (machineId.empty() || serial.empty() || name.empty()) {
      return Refuse(kParamMissing, "param invalid");
    }
    // Only MachineID comes encrypted; the serial number and name are taken as plain text.
    auto plain = Decrypt(machineId);
    if (!plain) return Refuse(kParamUndecryptable, "param invalid");
    const std::string_view text = *plain;
    // The parts add up to 16 + 1 + 4 + 1 + 64 = 86 bytes, which puts the '@' signs at 16 and 21
    // and the digits from 22 on. The size is tested first because the indexing relies on it. The
    // first 16 bytes are not examined.
    if (text.size() != kRegistrationPlainSize || text[16] != '@' || text[21] != '@' ||
        !IsLowerHex(text.substr(22))) {
      return Refuse(kParamUndecryptable, "param invalid");
    }
    std::int64_t stamp = 0;
    // The highest byte comes first: 00 00 01 02 gives 1 * 256 + 2 = 258. Without the cast a byte
    // from 0x80 up could be negative and spoil the bytes already read.
    for (int i = 17; i < 21; ++i) stamp = (stamp << 8) | static_cast<unsigned char>(text[i]);
    // A registration is made now; a time stamp far from now was not.
    if (std::llabs(kRegistrationEpoch + stamp - UnixNow()) > 24 * 3600) {
      return Refuse(kParamUndecryptable, "param invalid");
    }
    // The 64 digits identify the machine from here on; the UUID and time stamp differ between
    // registrations and are not kept.
    const std::string hardwareId(text.substr(22));

    std::string qovid;
    auto updated = server_.State().Update(std::string(kLocalBindDocument), [&](Json& doc) {
      if (!doc.is_object()) doc = Json::object();
      // Counts accepted registrations, repeated ones of the same machine included, so it can
      // exceed the number of entries in "qovids".
      doc["registrations"] = doc.value("registrations", 0) + 1;
      Json& qovids = doc["qovids"];
      if (!qovids.is_object()) qovids = Json::object();
      // The same machine keeps its identifier.
      for (const auto& [known, entry] : qovids.items()) {
        if (entry.value("hardware_id", "") == hardwareId) qovid = known;
      }
      if (qovid.empty()) qovid = NewUUID();
      // A known machine's entry is written again too, so its serial number and name follow the
      // latest registration.
      qovids[qovid] = {{"hardware_id", hardwareId}, {"serial", serial}, {"name", name}};
      return true;
    });
    if (!updated) return Refuse(500, "internal error", 500);
    return Ok({{"QOVID", qovid}});
  }

  Answer CheckQOVID(const httplib::Request& request) const {
    if (!request.has_param("QOVID")) return Refuse(kParamMissing, "param invalid");
    auto qovid = Decrypt(request.get_param_value("QOVID"));
    if (!qovid) return Refuse(kParamUndecryptable, "param invalid");
    const Json doc = server_.State().Get(std::string(kLocalBindDocument));
    // An unknown identifier is a normal answer with Flag false, as is asking before the first
    // registration, when the document holds no "qovids".
    const bool known = doc.is_object() && doc.contains("qovids") && doc["qovids"].contains(*qovid);
    return Ok({{"Flag", known}});
  }

  Answer CheckBind(const httplib::Request& request) const {
    auto fields = DecryptFields(request, {"QOVID", "UUID"});
    if (!fields.error.empty()) return fields.refusal;
    // The values stand in the order the names were given: 0 is QOVID and 1 is UUID.
    const auto binding = FindBinding([&](const Json& b) {
      return b.value("qovid", "") == fields.values[0] && b.value("uuid", "") == fields.values[1];
    });
    // A pair without a binding is answered with an empty UBID, not refused.
    return Ok({{"UBID", binding ? binding->value("ubid", "") : ""}});
  }

  // The session's user binds a local user of a registered device, or takes over its binding.
  Answer BindUser(const httplib::Request& request) {
    const std::string user = SessionUser(server_.State(), request);
    if (user.empty()) return Refuse(401, "not signed in", 401);
    auto fields = DecryptFields(request, {"QOVID", "UUID"});
    if (!fields.error.empty()) return fields.refusal;
    auto body = JsonBody(request);
    const std::string name = body ? Text(*body, "Name") : "";
    if (name.empty()) return Refuse(kParamMissing, "param invalid");
    const std::string& qovid = fields.values[0];
    const std::string& uuid = fields.values[1];
    // Looked up before the Update, so that the callback does not go back into the store while it
    // is changing it.
    const Json profile = AccountProfile(server_.State(), user);
    std::string ubid;
    bool known = false;
    auto updated = server_.State().Update(std::string(kLocalBindDocument), [&](Json& doc) {
      if (!doc.is_object()) doc = Json::object();
      known = doc.contains("qovids") && doc["qovids"].contains(qovid);
      // Bindings are made only for registered devices. `known` carries the reason out of the
      // callback, since the returned false alone does not tell it.
      if (!known) return false;
      Json& bindings = doc["bindings"];
      if (!bindings.is_array()) bindings = Json::array();
      Json* binding = nullptr;
      for (Json& b : bindings) {
        // The pair of QOVID and UUID identifies a binding. When another account binds the same
        // pair, name and account are replaced but the UBID stays.
        if (b.value("qovid", "") == qovid && b.value("uuid", "") == uuid) binding = &b;
      }
      if (binding == nullptr) {
        bindings.push_back({{"qovid", qovid}, {"uuid", uuid}, {"ubid", "UB-" + NewUUID()}});
        // The address is taken after push_back, which may move the array's elements.
        binding = &bindings.back();
      }
      (*binding)["name"] = name;
      (*binding)["vordaid"] = profile.value("vordaid", "");
      (*binding)["account"] = profile.value("email", "");
      // The email just stored as "account" is what SendCaptcha later compares with the account it
      // is asked to serve.
      ubid = binding->value("ubid", "");
      return true;
    });
    // Tested before `updated`, so an unknown device is reported as a missing record whatever
    // Update returned.
    if (!known) return Refuse(kRecordNotExist, "record not exist");
    if (!updated) return Refuse(500, "internal error", 500);
    return Ok({{"UBID", ubid}});
  }

  // Only the account that made a binding may end it.
  Answer UnbindUser(const httplib::Request& request) {
    const std::string user = SessionUser(server_.State(), request);
    if (user.empty()) return Refuse(401, "not signed in", 401);
    auto fields = DecryptFields(request, {"UBID"});
    if (!fields.error.empty()) return fields.refusal;
    const std::string vordaid = AccountProfile(server_.State(), user).value("vordaid", "");
    bool removed = false;
    (void)server_.State().Update(std::string(kLocalBindDocument), [&](Json& doc) {
      if (!doc.is_object() || !doc.contains("bindings") || !doc["bindings"].is_array()) {
        return false;
      }
      Json& bindings = doc["bindings"];
      for (auto it = bindings.begin(); it != bindings.end(); ++it) {
        // Both must match, so another account's binding gets the same "record not exist" as a UBID
        // that was never given out.
        if (it->value("ubid", "") == fields.values[0] && it->value("vordaid", "") == vordaid) {
          bindings.erase(it);
          removed = true;
          // Erasing invalidates the iterator, so the loop must end here.
          break;
        }
      }
      return removed;
    });
    if (!removed) return Refuse(kRecordNotExist, "record not exist");
    return Ok();
  }

  // The binding check in the name of a session: also whether it is this account's binding.
  Answer CheckUserBind(const httplib::Request& request) const {
    const std::string user = SessionUser(server_.State(), request);
    if (user.empty()) return Refuse(401, "not signed in", 401);
    auto fields = DecryptFields(request, {"QOVID", "UUID"});
    if (!fields.error.empty()) return fields.refusal;
    const std::string vordaid = AccountProfile(server_.State(), user).value("vordaid", "");
    const auto binding = FindBinding([&](const Json& b) {
      return b.value("qovid", "") == fields.values[0] && b.value("uuid", "") == fields.values[1];
    });
    // With a binding made by another account the UBID is filled and "flag" is true, but
    // "is_bind_vordaid" is false; without any binding all three are empty or false.
    return Ok({{"UBID", binding ? binding->value("ubid", "") : ""},
               {"flag", binding.has_value()},
               {"is_bind_vordaid", binding && binding->value("vordaid", "") == vordaid}});
  }

  Answer SendCaptcha(const httplib::Request& request) {
    auto fields = DecryptFields(request, {"UBID", "Account"});
    if (!fields.error.empty()) return fields.refusal;
    const std::string& ubid = fields.values[0];
    const std::string& account = fields.values[1];
    const auto binding = FindBinding([&](const Json& b) { return b.value("ubid", "") == ubid; });
    if (!binding) return Refuse(kRecordNotExist, "record not exist");
    // The account must be the email stored when the binding was made, not just any account's.
    if (binding->value("account", "") != account) {
      return Refuse(kParamUndecryptable, "param invalid");
    }
    bool tooFast = false;
    auto updated = server_.State().Update(std::string(kLocalBindDocument), [&](Json& doc) {
      Json& captchas = doc["captchas"];
      if (!captchas.is_object()) captchas = Json::object();
      // A UBID's first captcha has no entry and passes at once; later ones wait until
      // kCaptchaCooldown seconds after "sent_at". The default is 0LL because value() returns the
      // default's type, and a time should be read as 64 bits.
      if (captchas.contains(ubid) &&
          UnixNow() - captchas[ubid].value("sent_at", 0LL) < kCaptchaCooldown) {
        tooFast = true;
        return false;
      }
      // The new entry replaces the old one whole: an earlier code stops working, and the "used"
      // mark goes with it. The code stays in the document; the answer carries only the cooldown.
      captchas[ubid] = {
          {"account", account}, {"code", NewVerificationCode()}, {"sent_at", UnixNow()}};
      return true;
    });
    // Refusing inside the callback also returns false, so this reason is tested before the general
    // failure.
    if (tooFast) return Refuse(kCodeTooFast, "send captcha too fast");
    if (!updated) return Refuse(500, "internal error", 500);
    return Ok({{"cd", kCaptchaCooldown}});
  }

  Answer VerifyCaptcha(const httplib::Request& request) {
    auto fields = DecryptFields(request, {"UBID", "Account", "Code"});
    if (!fields.error.empty()) return fields.refusal;
    const std::string& ubid = fields.values[0];
    // kNone covers a UBID without a captcha and a code already used; both are answered with flag
    // false. A wrong account or code is refused with an error instead, and only kRight gives flag
    // true.
    enum class Outcome { kNone, kWrong, kRight } outcome = Outcome::kNone;
    auto updated = server_.State().Update(std::string(kLocalBindDocument), [&](Json& doc) {
      if (!doc.is_object() || !doc.contains("captchas") || !doc["captchas"].contains(ubid)) {
        return false;
      }
      Json& captcha = doc["captchas"][ubid];
      if (captcha.value("used", false)) return false;
      if (captcha.value("account", "") != fields.values[1] ||
          captcha.value("code", "") != fields.values[2]) {
        outcome = Outcome::kWrong;
        return false;
      }
      outcome = Outcome::kRight;
      captcha["used"] = true;  // a code is good once; the time still paces the next one
      return true;
    });
    if (outcome == Outcome::kWrong) return Refuse(kCodeCheck, "code check error");
    // A right code counts only when its "used" mark was stored; otherwise it could be used again.
    if (outcome == Outcome::kRight && !updated) return Refuse(500, "internal error", 500);
    return Ok({{"flag", outcome == Outcome::kRight}});
  }

 private:
  // A non-empty `error` means failure, and only then does `refusal` hold the answer to send;
  // otherwise there is one value for each name asked.
  struct Fields {
    std::vector<std::string> values;
    std::string error;
    Answer refusal;
  };

  // A member that is missing or not a string comes back empty, which the callers treat as missing.
  static std::string Text(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Undoes the client's steps in reverse, Base64 first and then RSA. Either failure comes back as
  // an error, which the callers answer with kParamUndecryptable.
  Result<std::string> Decrypt(const std::string& field) const {
    auto cipher = Base64Decode(field);
    if (!cipher) return Fail(cipher.error());
    return RsaDecrypt(keys_.privatePem, *cipher);
  }

  // Every named member of the JSON body, present and decrypted.
  Fields DecryptFields(const httplib::Request& request,
                       std::initializer_list<const char*> names) const {
    Fields fields;
    auto body = JsonBody(request);
    for (const char* name : names) {
      // A body that could not be read makes the first name count as missing. The loop stops at the
      // first bad member, so `refusal` is about that one.
      const std::string field = body ? Text(*body, name) : std::string();
      if (field.empty()) {
        fields.error = name;
        fields.refusal = Refuse(kParamMissing, "param invalid");
        return fields;
      }
      auto plain = Decrypt(field);
      if (!plain) {
        fields.error = name;
        fields.refusal = Refuse(kParamUndecryptable, "param invalid");
        return fields;
      }
      fields.values.push_back(std::move(*plain));
    }
    return fields;
  }

  // Gives back a copy of the first match, since the document it was read from ends with this call.
  // Only objects reach `match`, because value() throws on other kinds of JSON.
  template <typename Match>
  std::optional<Json> FindBinding(Match match) const {
    const Json doc = server_.State().Get(std::string(kLocalBindDocument));
    if (!doc.is_object() || !doc.contains("bindings") || !doc["bindings"].is_array()) {
      return std::nullopt;
    }
    for (const Json& binding : doc["bindings"]) {
      if (binding.is_object() && match(binding)) return binding;
    }
    return std::nullopt;
  }

  // Held by reference, so the server must outlive the handlers that use this object.
  Server& server_;
  RsaKeyPair keys_;
};

}  // namespace

void RegisterLocalBindEndpoints(Server& server, std::string_view prefix) {
  auto keys = GenerateRsaKeyPair(2048);
  if (!keys) KLOG_FATAL("cannot make the account server's key pair: {}", keys.error().Text());
  // Every handler holds a share of this one object, so it lives as long as they do and they all
  // use the same key pair.
  auto bind = std::make_shared<LocalBind>(server, std::move(*keys));
  const std::string base(prefix);
  server.Get(base + "/api/key", [bind](const httplib::Request& r) { return bind->Key(r); });
  // The same path serves two requests: POST registers a machine, and GET asks whether an
  // identifier is known.
  server.Post(base + "/api/localbind/qovid",
              [bind](const httplib::Request& r) { return bind->Register(r); });
  server.Get(base + "/api/localbind/qovid",
             [bind](const httplib::Request& r) { return bind->CheckQOVID(r); });
  server.Post(base + "/api/localbind/user/bindcheck",
              [bind](const httplib::Request& r) { return bind->CheckBind(r); });
  server.Post(base + "/api/localbind/user/bind",
              [bind](const httplib::Request& r) { return bind->BindUser(r); });
  server.Post(base + "/api/localbind/user/unbind",
              [bind](const httplib::Request& r) { return bind->UnbindUser(r); });
  server.Post(base + "/api/localbind/user/bindcheckuser",
              [bind](const httplib::Request& r) { return bind->CheckUserBind(r); });
  server.Post(base + "/api/localbind/send/captcha",
              [bind](const httplib::Request& r) { return bind->SendCaptcha(r); });
  server.Post(base + "/api/localbind/valid",
              [bind](const httplib::Request& r) { return bind->VerifyCaptcha(r); });
}

}  // namespace korvel::devcloud
