#include "devcloud/stand_ins.h"

#include "devcloud/account_server.h"
#include "devcloud/axcloud_server.h"
#include "devcloud/sync_server.h"

namespace korvel::devcloud {

void RegisterStandIns(Server& server) {
  RegisterAccountServer(server);
  RegisterAxcloudServer(server);
  RegisterSyncServer(server);
}

}  // namespace korvel::devcloud
