// The account operations the control centre performs through the account service: password
// check and changes, the account's devices, phone number or e-mail address, platform unlinking
// and the profile. Each is one request to the account server in the name of the current account
// session, read once per request; nothing is kept between requests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::account {

// The one platform whose account can be unlinked.
inline constexpr std::string_view kUnbindablePlatform = "wechat";

// The account server's base address (KORVELID_OAUTH_URI).
std::string AccountServer();
// The session id requests are sent in the name of; ErrLoginExpired when there is none.
Result<std::string> CurrentSessionID();
// The request to the account server at `path` in the name of the session `sessionID`: JSON, with
// the session id as header and cookie.
Result<std::string> RequestAs(const std::string& sessionID, std::string_view method,
                              const std::string& path, const std::optional<nlohmann::json>& query,
                              const std::optional<nlohmann::json>& body);

// Every operation fails with ErrLoginExpired, sending nothing, while the session has no
// SessionID. Server refusals come back mapped to the numbered errors; the comments say where an
// operation reports something else.

// The password token. An unreadable answer is ErrNetworkFail.
Result<std::string> CheckpwdLogic(const std::string& password);
// The device page, members in their fixed order. An unreadable answer is ErrNetworkFail.
Result<nlohmann::ordered_json> DeviceListLogic(std::int32_t pageIndex, std::int32_t pageSize);
Status DeviceRemoveLogic(const std::string& deviceID);
Status ResetPasswordLogic(const std::string& oldPassword, const std::string& password);
// The server's "cd". An unreadable answer is ErrNetworkFail.
Result<std::int32_t> SendCodeLogic(const std::string& phoneOrEmail);
// The server's answer data as text. An address taken by another account is
// ErrPhoneOrEmailExist carrying the server's data.
Result<std::string> UpdatePhoneEmailLogic(const std::string& phoneOrEmail, const std::string& code,
                                          const std::string& passwordToken,
                                          const std::string& bindKey);
// Any failure but the missing session is ErrNetworkFail.
Status UnBindPlatformLogic(const std::string& platform);
// The profile, members in their fixed order. Any failure but the missing session is
// ErrNetworkFail.
Result<nlohmann::ordered_json> MeteInfoLogic();
Status SetPasswordLogic(const std::string& password);

// The answers' data decoded; members of the wrong type are an error.
Result<nlohmann::ordered_json> DecodeDevicePage(std::string_view data);
Result<nlohmann::ordered_json> DecodeProfile(std::string_view data);

}  // namespace korvel::account
