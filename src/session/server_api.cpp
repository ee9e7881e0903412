/*
 * Rebuilds the server's API base from the settings at each call.
 */
#include "session/server_api.h"

#include "common/settings.h"

namespace korvel::session {

std::string AXCloudServerAPI() { return config::GetAXCloudConf().AXCloudServerAddr + "/api/v0"; }

}  // namespace korvel::session
