/*
 * Turns each account operation into one HTTP request to the account server and decodes what comes
 * back. An operation goes through SessionCall, or takes the same two steps itself with
 * CurrentSessionID and RequestAs, so a missing session ends the call before anything is sent.
 * Answers whose members matter are read with DataRecord; the device page and the profile are
 * rebuilt as ordered JSON, which keeps members in the order the code adds them and leaves out
 * those it does not name. Request errors go back unchanged, except where an operation folds them
 * into ErrNetworkFail.
 */
#include "account/account_operations.h"

#include <optional>

#include "common/data_record.h"
#include "common/env_config.h"
#include "common/http_call.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "session/session_data.h"

namespace korvel::account {

namespace {

using OrderedJson = nlohmann::ordered_json;

// The session id is read anew on each call, so a login or logout between two operations counts
// from the next one. The operations below pass `query` for a GET and `body` for a POST; {} means
// none.
Result<std::string> SessionCall(std::string_view method, const std::string& path,
                                const std::optional<nlohmann::json>& query,
                                const std::optional<nlohmann::json>& body) {
  auto sessionID = CurrentSessionID();
  if (!sessionID) return Fail(sessionID.error());
  return RequestAs(*sessionID, method, path, query, body);
}

// For operations whose answer says nothing the caller needs: the error is kept and the text is
// dropped unparsed, so an unexpected body cannot turn a success into a failure.
Status DropData(const Result<std::string>& data) {
  if (!data) return Fail(data.error());
  return {};
}

// The members of `record` named in `keys`, as strings, into `out` in that order.
Status CopyStrings(const DataRecord& record, std::initializer_list<const char*> keys,
                   OrderedJson& out) {
  // Stops at the first member that cannot be read, with the earlier ones already in `out`; the
  // callers return the error and drop the half-filled object.
  for (const char* key : keys) {
    auto value = record.String(key);
    if (!value) return Fail(value.error());
    out[key] = std::move(*value);
  }
  return {};
}

}  // namespace

std::string AccountServer() { return config::GetSetting(config::kKorvelIdOauthUri); }

Result<std::string> CurrentSessionID() {
  // An empty SessionID is what counts as logged out here, whereas the published IsLogin goes by
  // VordaID.
  std::string sessionID = session::ProcessSession().Snapshot().SessionID;
  if (sessionID.empty()) return Fail(ErrLoginExpired);
  return sessionID;
}

Result<std::string> RequestAs(const std::string& sessionID, std::string_view method,
                              const std::string& path, const std::optional<nlohmann::json>& query,
                              const std::optional<nlohmann::json>& body) {
  const HTTPHeaders headers = {{"Content-Type", "application/json"},
                               {"X-KorvelID-SessionID", sessionID}};
  // The base address and `path` are joined with nothing between them, so the paths bring their own
  // leading slash.
  return HTTPCall(method, AccountServer() + path, headers, query, body, {});
}

// All or nothing: one device with an unreadable member fails the whole page, so a caller does not
// get a list with devices silently missing.
Result<OrderedJson> DecodeDevicePage(std::string_view data) {
  auto record = DataRecord::Parse(data);
  if (!record) return Fail(record.error());
  auto devices = record->Records("list");
  if (!devices) return Fail(devices.error());
  // The braces around one string-keyed pair make an object, so `page` starts as {"list": []} and
  // an account without devices still answers with an empty array.
  OrderedJson page = {{"list", OrderedJson::array()}};
  for (const DataRecord& device : *devices) {
    OrderedJson entry = OrderedJson::object();
    if (auto st = CopyStrings(device, {"deviceCode", "deviceModel"}, entry); !st)
      return Fail(st.error());
    // Read between the two groups of strings because insertion order is output order: deviceCode,
    // deviceModel, deviceType, then hostName and the rest.
    auto type = device.Int64("deviceType");
    if (!type) return Fail(type.error());
    entry["deviceType"] = *type;
    if (auto st = CopyStrings(device, {"hostName", "id", "osVersion", "vordaid"}, entry); !st) {
      return Fail(st.error());
    }
    page["list"].push_back(std::move(entry));
  }
  auto paging = record->Record("Page");
  if (!paging) return Fail(paging.error());
  // The reference holds only while nothing more is added to `page`: ordered_json keeps its members
  // in a vector, which may move them when it grows.
  OrderedJson& numbers = page["Page"] = OrderedJson::object();
  for (const char* key : {"page_index", "page_size", "total"}) {
    auto value = paging->Int64(key);
    if (!value) return Fail(value.error());
    numbers[key] = *value;
  }
  return page;
}

Result<OrderedJson> DecodeProfile(std::string_view data) {
  auto record = DataRecord::Parse(data);
  if (!record) return Fail(record.error());
  OrderedJson profile = OrderedJson::object();
  if (auto st = CopyStrings(
          *record, {"region", "username", "nickname", "phoneNumber", "email", "profileImage"},
          profile);
      !st) {
    return Fail(st.error());
  }
  // Splits the strings for the same reason as deviceType above: it has to land between
  // profileImage and encryptPhoneNumber.
  auto passwordEmpty = record->Bool("passwordEmpty");
  if (!passwordEmpty) return Fail(passwordEmpty.error());
  profile["passwordEmpty"] = *passwordEmpty;
  if (auto st = CopyStrings(*record, {"encryptPhoneNumber", "encryptEmail"}, profile); !st) {
    return Fail(st.error());
  }
  return profile;
}

Result<std::string> CheckpwdLogic(const std::string& password) {
  auto data =
      SessionCall("POST", "/api/daemon/checkpwd", {}, nlohmann::json{{"password", password}});
  if (!data) {
    // An expired login is an ordinary outcome and goes unlogged; either way the caller gets the
    // error as it came.
    if (!data.error().Is(ErrLoginExpired)) KLOG_ERROR("checkpwd error:[{}]", data.error().Text());
    return data;
  }
  auto token = DataRecord::StringIn(*data, "password_token");
  if (!token) {
    KLOG_ERROR("checkpwd resp data unmarshal error:[{}]", token.error().Text());
    return Fail(ErrNetworkFail);
  }
  return token;
}

// Both numbers travel as text in the query, so index 1 and size 20 become page_index "1" and
// page_size "20".
Result<OrderedJson> DeviceListLogic(std::int32_t pageIndex, std::int32_t pageSize) {
  auto data = SessionCall("GET", "/api/daemon/devicelist",
                          nlohmann::json{{"page_size", std::to_string(pageSize)},
                                         {"page_index", std::to_string(pageIndex)}},
                          {});
  if (!data) return Fail(data.error());
  auto page = DecodeDevicePage(*data);
  if (!page) {
    KLOG_ERROR("device list resp data unmarshal error:[{}]", page.error().Text());
    return Fail(ErrNetworkFail);
  }
  return page;
}

Status DeviceRemoveLogic(const std::string& deviceID) {
  return DropData(
      SessionCall("POST", "/api/daemon/removedevice", {}, nlohmann::json{{"id", deviceID}}));
}

Status ResetPasswordLogic(const std::string& oldPassword, const std::string& password) {
  return DropData(
      SessionCall("POST", "/api/daemon/resetpassword", {},
                  nlohmann::json{{"old_password", oldPassword}, {"password", password}}));
}

Result<std::int32_t> SendCodeLogic(const std::string& phoneOrEmail) {
  auto data = SessionCall("POST", "/api/daemon/sendcode", {},
                          nlohmann::json{{"phone_or_email", phoneOrEmail}});
  if (!data) return Fail(data.error());
  auto cd = DataRecord::Int32In(*data, "cd");
  if (!cd) {
    KLOG_ERROR("send code resp data unmarshal error:[{}]", cd.error().Text());
    return Fail(ErrNetworkFail);
  }
  return cd;
}

Result<std::string> UpdatePhoneEmailLogic(const std::string& phoneOrEmail, const std::string& code,
                                          const std::string& passwordToken,
                                          const std::string& bindKey) {
  // The answer is passed on undecoded, so its shape is the server's and no decoding error can
  // arise here.
  return SessionCall("POST", "/api/daemon/updatephoneemail", {},
                     nlohmann::json{{"phone_or_email", phoneOrEmail},
                                    {"code", code},
                                    {"password_token", passwordToken},
                                    {"bind_key", bindKey}});
}

Status UnBindPlatformLogic(const std::string& platform) {
  // Looked up apart from the request so that a missing session keeps its ErrLoginExpired;
  // SessionCall would return both kinds of failure as one, and the mapping below would hide it.
  auto sessionID = CurrentSessionID();
  if (!sessionID) return Fail(sessionID.error());
  // The account server's path has two slashes after "api".
  auto data = RequestAs(*sessionID, "POST", "/api//daemon/unbindplatform/" + platform, {}, {});
  if (!data) {
    KLOG_ERROR("unbind platform error:[{}]", data.error().Text());
    return Fail(ErrNetworkFail);
  }
  return {};
}

Result<OrderedJson> MeteInfoLogic() {
  // Kept apart from the request for the same reason as in UnBindPlatformLogic.
  auto sessionID = CurrentSessionID();
  if (!sessionID) return Fail(sessionID.error());
  auto data = RequestAs(*sessionID, "GET", "/api/daemon/meteinfo", {}, {});
  if (!data) {
    KLOG_ERROR("meteinfo error:[{}]", data.error().Text());
    return Fail(ErrNetworkFail);
  }
  auto profile = DecodeProfile(*data);
  if (!profile) {
    KLOG_ERROR("meteinfo resp data unmarshal error:[{}]", profile.error().Text());
    return Fail(ErrNetworkFail);
  }
  return profile;
}

Status SetPasswordLogic(const std::string& password) {
  return DropData(
      SessionCall("POST", "/api/daemon/setpassword", {}, nlohmann::json{{"password", password}}));
}

}  // namespace korvel::account
