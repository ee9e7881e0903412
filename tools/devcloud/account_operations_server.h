// The account server's operations for the control centre, on the account session named by
// X-KorvelID-SessionID (401 without one): password check, change and setting, the account's
// devices, verification codes and the change of phone number or e-mail address, unlinking the
// WeChat account, and the profile.
//
// State document "account_security", per user name:
//   {"password_sha256": .. (absent: the account has no password),
//    "devices": [{"id","deviceCode","deviceModel","deviceType","hostName","osVersion","vordaid"}],
//    "codes":   {"<phone or e-mail>": {"code": .., "sent_at": <unix seconds>}},
//    "tokens":  {"<password token>": <expiry, unix seconds>}}
// and "bind_keys": {"<bind key>": {"target": .., "owner": <user name holding the address>}}.
//
// The verification code a user would receive by message is only in the state; developers read
// it from GET <account>/devcloud/outbox?to=<phone or e-mail> ({"code": ..}).
//
// Refusals: 10001 a missing or malformed parameter, 10006 a wrong verification code, 10007 a
// code asked again within kCodeCooldown seconds, 10016 a wrong password (data
// {"error_count": n}), 10017 an unknown or expired password token, 10022 an address held by
// another account (data {"bind_key": .., "holder": <masked user name>}; the same request with
// that bind key moves the address), 10023 setting a password the account already has, 2004 an
// unknown device.
#pragma once

#include <string>

#include "devcloud/server.h"

namespace korvel::devcloud {

// Seconds before another code may be sent to the same address.
inline constexpr int kCodeCooldown = 60;

// Registers below `prefix` (the account server's).
void RegisterAccountOperations(Server& server, const std::string& prefix);

// What a sign-in tells the account server about the user's device and password: the device
// (body members "device_code", "device_model", "device_type", "host_name", "os_version", with
// defaults) is added to the account's devices, or updated when its code is known; "password"
// becomes the account's password when it has none, "wechat_nickname" links a WeChat account.
void RecordSignIn(StateStore& state, const std::string& username, const Json& body);

}  // namespace korvel::devcloud
