#include "devcloud/stand_ins.h"

#include "devcloud/account_server.h"
#include "devcloud/axcloud_files_server.h"
#include "devcloud/axcloud_server.h"
#include "devcloud/sync_server.h"

namespace korvel::devcloud {

void RegisterStandIns(Server& server) {
  RegisterAccountServer(server);
  RegisterAxcloudServer(server);
  RegisterAxcloudFiles(server);
  RegisterSyncServer(server);
}

}  // namespace korvel::devcloud
