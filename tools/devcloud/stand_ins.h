// Every server korvel-devcloud stands in for, registered on one frame.
#pragma once

#include "devcloud/server.h"

namespace korvel::devcloud {

void RegisterStandIns(Server& server);

}  // namespace korvel::devcloud
