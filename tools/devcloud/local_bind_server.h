// The account server's key and local-binding endpoints: the public key, device registration
// (QOVID) and its check, the binding check, binding and unbinding local users in the name of an
// account session (X-KorvelID-SessionID; 401 without one), and the password-reset captcha. A real
// RSA key pair is made at start; every encrypted field is decrypted with it and refused when it
// does not decrypt or does not match.
//
// State document "localbind":
//   {"registrations": <count>,
//    "qovids":   {"<QOVID>": {"hardware_id": .., "serial": .., "name": ..}},
//    "bindings": [{"qovid": .., "uuid": .., "ubid": .., "account": .., "vordaid": .., "name": ..}],
//    "captchas": {"<UBID>": {"account": .., "code": .., "sent_at": <unix seconds>}}}
// Bindings are made by the daemon's bind request (for a registered device only, "account" being the
// account's e-mail address) or written into the document beforehand; the
// captcha a user would receive by message is only in the document.
#pragma once

#include <string_view>

#include "devcloud/server.h"

namespace korvel::devcloud {

inline constexpr std::string_view kLocalBindDocument = "localbind";
// Seconds before another captcha may be sent for the same binding.
inline constexpr int kCaptchaCooldown = 60;

// Registers below `prefix` (the account server's).
void RegisterLocalBindEndpoints(Server& server, std::string_view prefix);

}  // namespace korvel::devcloud
