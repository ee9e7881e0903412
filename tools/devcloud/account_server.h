// Stand-in for the account server (the address in KORVELID_OAUTH_URI): account operations, key and
// binding requests, logout, login key and user information.
#pragma once

#include <string_view>

#include "devcloud/server.h"

namespace korvel::devcloud {

// Its base address is the devcloud address followed by this.
inline constexpr std::string_view kAccountPrefix = "/account";

void RegisterAccountServer(Server& server);

}  // namespace korvel::devcloud
