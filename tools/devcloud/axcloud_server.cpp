#include "devcloud/axcloud_server.h"

namespace korvel::devcloud {

// Endpoints join here as the programs come to call them.
void RegisterAxcloudServer(Server&) {}

}  // namespace korvel::devcloud
