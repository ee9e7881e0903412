// The account server's public key, fetched anew for every binding request: nothing is cached, so
// a key the server rotates is picked up at once.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

// Fetches the key of the account server at `base` once, then encrypts each value with it as an
// encrypted field (RSA::EncryptString), in order. Fails with the key request's or the
// encryption's error.
Result<std::vector<std::string>> EncryptFieldsAt(const std::string& base,
                                                 std::initializer_list<std::string_view> values);

}  // namespace korvel
