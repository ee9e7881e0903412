// The application-cloud server's API base, shared by the session record and the
// application-cloud service.
#pragma once

#include <string>

namespace korvel::session {

// The axcloud.Server setting followed by "/api/v0".
std::string AXCloudServerAPI();

}  // namespace korvel::session
