// Stand-in for the application-cloud server (the address in the axcloud.Server setting): login and
// refresh, application files, messages, white list, settings-store descriptions.
#pragma once

#include <string_view>

#include "devcloud/server.h"

namespace korvel::devcloud {

// Its base address is the devcloud address followed by this.
inline constexpr std::string_view kAxcloudPrefix = "/axcloud";

void RegisterAxcloudServer(Server& server);

}  // namespace korvel::devcloud
