// The account server's public key, fetched anew for every binding request: nothing is cached, so
// a key the server rotates is picked up at once.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel {

// The Referer of the key request for the account server address `base`: the scheme, "//", and
// the host (with its port) up to the next "/". Fails when `base` holds no "//".
Result<std::string> KeyRequestReferer(std::string_view base);

// GET `base` + "/api/key" with only the Referer header; the answer's data is a JSON string
// holding the Base64 text of the PEM public key. Returns the PEM text.
Result<std::string> DoGetRSAKeyAt(const std::string& base);

// DoGetRSAKeyAt the account server of the settings (KORVELID_OAUTH_URI).
Result<std::string> DoGetRSAKey();

}  // namespace korvel
