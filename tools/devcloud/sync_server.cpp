#include "devcloud/sync_server.h"

namespace korvel::devcloud {

// Endpoints join here as the programs come to call them.
void RegisterSyncServer(Server&) {}

}  // namespace korvel::devcloud
