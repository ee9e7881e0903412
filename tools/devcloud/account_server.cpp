#include "devcloud/account_server.h"

#include "devcloud/local_bind_server.h"

namespace korvel::devcloud {

// Endpoints join here as the programs come to call them.
void RegisterAccountServer(Server& server) { RegisterLocalBindEndpoints(server, kAccountPrefix); }

}  // namespace korvel::devcloud
