#include "devcloud/account_server.h"

namespace korvel::devcloud {

// Endpoints join here as the programs come to call them.
void RegisterAccountServer(Server&) {}

}  // namespace korvel::devcloud
