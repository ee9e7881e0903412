// Stand-in for the sync server (the address in KORVEL_SYNC_SERVER_API): machine state, object-store
// credentials, version stamps.
#pragma once

#include <string_view>

#include "devcloud/server.h"

namespace korvel::devcloud {

// Its base address is the devcloud address followed by this.
inline constexpr std::string_view kSyncPrefix = "/sync";

void RegisterSyncServer(Server& server);

}  // namespace korvel::devcloud
