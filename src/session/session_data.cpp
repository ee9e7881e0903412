/*
 * Keeps the login session in memory, stores it in the keyring as JSON text, and obtains or renews
 * it over HTTP. Text from the keyring and the login call is merged key by key into the record; a
 * renewal answer is decoded apart and copied in only when it is whole. `mutex_` guards the record,
 * and `renewalMutex_`, taken before it, admits one renewal at a time. A thread cannot take
 * `mutex_` twice, so methods release it before calling others that lock. Keyring calls run with it
 * held, HTTP calls without.
 */
#include "session/session_data.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "common/axcloud_http_call.h"
#include "common/http_call.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/stop_guard.h"
#include "keyring/keyring.h"
#include "session/event_queue.h"
#include "session/server_api.h"

namespace korvel::session {

namespace {

using Json = nlohmann::json;

// Reads one member into a field; remembers the first type mismatch and goes on.
class Merger {
 public:
  explicit Merger(const Json& json) : json_(json) {}

  void Str(const char* key, std::string& field) {
    Take(key, [&](const Json& v) {
      if (!v.is_string()) return false;
      field = v.get<std::string>();
      return true;
    });
  }
  void Int(const char* key, std::int64_t& field) {
    Take(key, [&](const Json& v) {
      if (!v.is_number_integer()) return false;
      // The parser keeps non-negative numbers as unsigned; 9223372036854775808 would turn negative
      // in the field, so it is refused as a mismatch.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) return false;
      field = v.get<std::int64_t>();
      return true;
    });
  }
  void Bool(const char* key, bool& field) {
    Take(key, [&](const Json& v) {
      if (!v.is_boolean()) return false;
      field = v.get<bool>();
      return true;
    });
  }
  void TimeAt(const char* key, Time& field) {
    Take(key, [&](const Json& v) {
      if (!v.is_string()) return false;
      auto t = ParseTime(v.get<std::string>());
      // The type was right but the text is no time: the parser's own error is noted and the field
      // keeps its value.
      if (!t) {
        Note(t.error());
        return true;
      }
      field = *t;
      return true;
    });
  }

  Status Outcome() const {
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  template <typename F>
  void Take(const char* key, F read) {
    auto it = json_.find(key);
    // A missing or null key leaves the field alone, so a partial answer can be merged over a
    // filled record.
    if (it == json_.end() || it->is_null()) return;
    // Given {"uid": 5, "token": "t"}, the uid field keeps its value and the outcome names "uid" as
    // the mismatch, yet the token is still written.
    if (!read(*it)) {
      Note(Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field \"" + key +
                 "\""));
    }
  }
  void Note(Error e) {
    if (!error_) error_ = std::move(e);
  }

  const Json& json_;
  std::optional<Error> error_;
};

Result<Json> ParseJson(std::string_view text) {
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    return Fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON text");
  }
  return json;
}

// The renewal answer's payload.
struct RefreshSessData {
  std::string token;
  // Stays kZeroTime when the answer has no expiry; IsExpired then counts the renewed session as
  // expired.
  Time expiry = kZeroTime;
  std::int64_t fileSizeMax = 0;
  std::int64_t refreshCycle = 0;
  // IsLoginInfo: only its strings are used.
  std::string userName, nickName, profileImage, region, email, phone, wechatName;
};

// Fills a local struct, so one wrong type rejects the whole answer before the session has changed.
Result<RefreshSessData> DecodeRefresh(std::string_view data) {
  auto json = ParseJson(data);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail("json: cannot unmarshal into the refresh answer");
  RefreshSessData out;
  Merger top(*json);
  top.Str("token", out.token);
  top.TimeAt("expiry", out.expiry);
  top.Int("file_size_max", out.fileSizeMax);
  top.Int("refresh_cycle", out.refreshCycle);
  if (auto st = top.Outcome(); !st) return Fail(st.error());
  if (auto info = json->find("info"); info != json->end() && !info->is_null()) {
    if (!info->is_object()) return Fail("json: cannot unmarshal \"info\" of the refresh answer");
    Merger in(*info);
    in.Str("UserName", out.userName);
    in.Str("NickName", out.nickName);
    in.Str("ProfileImage", out.profileImage);
    in.Str("Region", out.region);
    in.Str("Email", out.email);
    in.Str("Phone", out.phone);
    in.Str("WechatName", out.wechatName);
    // Neither number is used, but a wrong type in one still fails the answer.
    std::int64_t ignored = 0;
    in.Int("UID", ignored);
    in.Int("TimeOut", ignored);
    if (auto st = in.Outcome(); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace

// The keys must match those MergeJson reads, or a field would be lost between Save and Load.
nlohmann::ordered_json SessionRecord::ToJson() const {
  nlohmann::ordered_json j;
  j["vordaid"] = VordaID;
  j["openid"] = OpenID;
  j["uid"] = UID;
  j["token"] = AXCloudToken;
  j["username"] = Username;
  j["nickname"] = Nickname;
  j["region"] = Region;
  j["profile_image"] = ProfileImage;
  j["machine_id"] = MachineID;
  j["email"] = Email;
  j["phone"] = Phone;
  j["wechat_nickname"] = WechatNickname;
  j["expiry"] = FormatTime(Expiry);
  j["file_size_max"] = FileSzMax;
  if (RefreshCycle != 0) j["refresh_cycle"] = RefreshCycle;
  if (!SessionID.empty()) j["session_id"] = SessionID;
  if (!HardwareID.empty()) j["hardware_id"] = HardwareID;
  j["refresh_session_time"] = FormatTime(RefreshSessionTime);
  j["ax_cloud_login"] = AXCloudLogin;
  if (!SID.empty()) j["SessionID"] = SID;
  return j;
}

// Not all-or-nothing: after a mismatch, the fields whose values fitted are already written.
Status SessionRecord::MergeJson(const nlohmann::json& json) {
  if (!json.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + json.type_name() + " into the session");
  }
  Merger m(json);
  m.Str("vordaid", VordaID);
  m.Str("openid", OpenID);
  m.Str("uid", UID);
  m.Str("token", AXCloudToken);
  m.Str("username", Username);
  m.Str("nickname", Nickname);
  m.Str("region", Region);
  m.Str("profile_image", ProfileImage);
  m.Str("machine_id", MachineID);
  m.Str("email", Email);
  m.Str("phone", Phone);
  m.Str("wechat_nickname", WechatNickname);
  m.TimeAt("expiry", Expiry);
  m.Int("file_size_max", FileSzMax);
  m.Int("refresh_cycle", RefreshCycle);
  m.Str("session_id", SessionID);
  m.Str("hardware_id", HardwareID);
  m.TimeAt("refresh_session_time", RefreshSessionTime);
  m.Bool("ax_cloud_login", AXCloudLogin);
  m.Str("SessionID", SID);
  return m.Outcome();
}

Status SessionRecord::MergeJsonText(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  return MergeJson(*json);
}

// The whole text must be a number: "+42" gives 42 (from_chars itself takes no plus sign), while
// "42x", an empty text and the out-of-range "9223372036854775808" give 0.
std::int64_t ParseUserID(std::string_view uid) {
  std::string_view digits = uid;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// Can wait for two keyring time-outs, about two seconds, with the lock held, and readers of the
// record wait as long.
Status SessionData::Load() {
  // Load writes the fields, so it holds the lock exclusively.
  std::unique_lock lock(mutex_);
  std::string text;
  if (auto got = keyring::Get(kSessionService, kSessionUser); got) {
    text = std::move(*got);
  } else {
    KLOG_DEBUG("session keyring get error:[{}]", got.error().Text());
  }
  // When the keyring gave nothing, the empty text fails to parse and the fields stay as they were;
  // the status is kept for the final return.
  const Status decoded = MergeJsonText(text);

  // If either id is missing, the old entry is merged over whatever was read: its keys win, the
  // other fields stay.
  if (SessionID.empty() || VordaID.empty()) {
    auto old = keyring::Get(kOldSessionService, kSessionUser);
    if (!old) {
      KLOG_DEBUG("old session keyring get error:[{}]", old.error().Text());
      return Fail(old.error());
    }
    if (auto st = MergeJsonText(*old); !st) {
      KLOG_ERROR("old session decode error:[{}]", st.error().Text());
    }
    // An id stored under the key "SessionID" lands in SID. Moving it instead of copying makes the
    // next Save write it as "session_id" only.
    if (!SID.empty() && SessionID.empty()) SessionID = std::exchange(SID, std::string());
  }
  return decoded;
}

Status SessionData::Save() {
  std::unique_lock lock(mutex_);
  return keyring::Set(kSessionService, kSessionUser, ToJson().dump());
}

Status SessionData::Clear(const std::string& token) {
  std::unique_lock lock(mutex_);
  // A late request must not end a newer session: once a renewal has replaced token A with B,
  // clearing A does nothing and succeeds.
  if (token != AXCloudToken) return {};
  for (std::string_view service : {kSessionService, kOldSessionService}) {
    if (auto st = keyring::Delete(service, kSessionUser); !st) {
      // The record is emptied even when a delete fails; the caller still gets the keyring's error.
      Fields() = SessionRecord();
      return st;
    }
  }
  KLOG_INFO("session cleared");
  Fields() = SessionRecord();
  return {};
}

void SessionData::Empty() {
  std::unique_lock lock(mutex_);
  Fields() = SessionRecord();
}

bool SessionData::IsExpired() {
  std::unique_lock lock(mutex_);
  // A record without an OpenID or an expiry counts as expired, not as valid without limit.
  if (OpenID.empty() || Expiry == kZeroTime) return true;
  return std::chrono::system_clock::now() > Expiry - std::chrono::nanoseconds(60);
}

Result<std::string> SessionData::Token() {
  const bool expired = IsExpired();
  std::string token;
  {
    std::shared_lock lock(mutex_);
    token = AXCloudToken;
  }
  if (expired && !token.empty()) {
    // Sent with no lock held: a full queue makes Send wait, and a consumer that needs the record
    // could then never drain it.
    EventQueue().Send(MsgSt{.IType = MsgSessionClear, .Data = token});
    return Fail(ErrLoginExpired);
  }
  if (!token.empty()) return token;
  KLOG_DEBUG("session has no token");
  return Fail(ErrParamInvalid);
}

Status SessionData::DoAuthorized(const std::string& code, const std::string& state,
                                 const std::string& machineId) {
  auto data =
      HTTPCall("POST", AXCloudServerAPI() + "/login", HTTPHeaders{{"X-Machine-ID", machineId}},
               std::nullopt, Json{{"code", code}, {"state", state}}, std::nullopt);
  if (!data) {
    KLOG_ERROR("session login call error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  Status merged;
  {
    std::unique_lock lock(mutex_);
    // Keys absent from the answer keep their earlier values, and the login flag is set only after
    // a merge without errors.
    merged = MergeJsonText(*data);
    if (merged) AXCloudLogin = true;
  }
  if (!merged) {
    KLOG_ERROR("session login answer decode error:[{}]", merged.error().Text());
    return merged;
  }
  return Save();
}

Status SessionData::RefreshSession() {
  // Once the server has replaced the token, the old one no longer works: a stop must wait until
  // the new one is in the keyring.
  const StopGuard renewing;
  // Taken before the token is read: a second caller waits, then reads the token the first renewal
  // stored instead of sending the replaced one.
  std::lock_guard oneAtATime(renewalMutex_);
  auto token = Token();
  if (!token) return Fail(token.error());
  std::string sessionID;
  {
    std::shared_lock lock(mutex_);
    sessionID = SessionID;
  }
  const auto start = std::chrono::steady_clock::now();
  auto data = axcloud::HTTPCall("GET", AXCloudServerAPI() + "/refresh",
                                HTTPHeaders{{"token", *token}, {"X-Session-id", sessionID}},
                                std::nullopt, std::nullopt);
  if (!data) {
    KLOG_ERROR("refresh sess call error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  KLOG_DEBUG("refresh sess took {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  auto answer = DecodeRefresh(*data);
  if (!answer) {
    KLOG_ERROR("refresh sess decode error:[{}]", answer.error().Text());
    return Fail(answer.error());
  }
  // Checked before the record is touched, so an answer without a token leaves the present session
  // in memory and in the keyring.
  if (answer->token.empty()) {
    KLOG_ERROR("refresh sess fail token is nil");
    return {};
  }
  {
    // One exclusive section, so a Snapshot sees the old values or the new ones, never a mix.
    // Unlike a merge, this assigns each field: an answer without "info" blanks the name, region
    // and contact fields. UID, VordaID, OpenID and SessionID are not touched.
    std::unique_lock lock(mutex_);
    AXCloudToken = answer->token;
    Expiry = answer->expiry;
    FileSzMax = answer->fileSizeMax;
    RefreshCycle = answer->refreshCycle;
    Username = answer->userName;
    Nickname = answer->nickName;
    ProfileImage = answer->profileImage;
    Region = answer->region;
    Email = answer->email;
    Phone = answer->phone;
    WechatNickname = answer->wechatName;
    RefreshSessionTime =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // On failure the record keeps the new token, while the keyring may still hold the old one.
  if (auto st = Save(); !st) {
    KLOG_ERROR("refresh sess save error:[{}]", st.error().Text());
    return st;
  }
  return {};
}

// UserID is 0 when UID is not a number. A non-empty VordaID alone decides IsLoggedIn, whatever the
// expiry.
session::UserInfo SessionData::UserInfo() const {
  std::shared_lock lock(mutex_);
  return {.UserID = ParseUserID(UID),
          .Username = Username,
          .Nickname = Nickname,
          .ProfileImage = ProfileImage,
          .Region = Region,
          .HardwareID = HardwareID,
          .Phone = Phone,
          .Mobile = "",
          .Email = Email,
          .WechatNickname = WechatNickname,
          .IsLoggedIn = !VordaID.empty()};
}

dbus::VariantMap SessionData::KorvelIDData() const {
  // A single call copies all the values under one lock. The type needs `session::` here because
  // the method of the same name hides it.
  const session::UserInfo info = UserInfo();
  using dbus::ToVariant;
  return {
      {"UserID", ToVariant(info.UserID)},
      {"Username", ToVariant(info.Username)},
      {"Nickname", ToVariant(info.Nickname)},
      {"ProfileImage", ToVariant(info.ProfileImage)},
      {"Region", ToVariant(info.Region)},
      {"HardwareID", ToVariant(info.HardwareID)},
      {"Phone", ToVariant(info.Phone)},
      {"Mobile", ToVariant(info.Mobile)},
      {"Email", ToVariant(info.Email)},
      {"WechatNickname", ToVariant(info.WechatNickname)},
      {"IsLoggedIn", ToVariant(info.IsLoggedIn)},
  };
}

std::int64_t SessionData::UserID() const {
  std::shared_lock lock(mutex_);
  return ParseUserID(UID);
}

SessionRecord SessionData::Snapshot() const {
  std::shared_lock lock(mutex_);
  return Fields();
}

// `change` runs with the exclusive lock held: it must not call this object's locking methods,
// which would deadlock, nor keep the reference. The keyring is not written; that takes a Save
// afterwards.
void SessionData::Update(const std::function<void(SessionRecord&)>& change) {
  std::unique_lock lock(mutex_);
  change(Fields());
}

SessionData& ProcessSession() {
  // Services on worker threads may still use it while the process exits.
  static auto* session = new SessionData();
  return *session;
}

}  // namespace korvel::session
