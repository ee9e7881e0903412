#include "devcloud/stand_ins.h"

#include "devcloud/account_server.h"
#include "devcloud/axcloud_files_server.h"
#include "devcloud/axcloud_server.h"
#include "devcloud/sync_server.h"
#include "devcloud/ucloud_store.h"
#include "devcloud/upyun_store.h"

namespace korvel::devcloud {

StandIns RegisterStandIns(Server& server, StandInOptions options) {
  RegisterAccountServer(server);
  RegisterAxcloudServer(server);
  RegisterAxcloudFiles(server);
  RegisterSyncServer(server);
  // Empty when the state is in memory. That case is passed on as an empty path, because joining it
  // with "buckets" would name a directory below the working directory.
  const std::filesystem::path stateDir = server.State().Dir();
  StandIns standIns{
      .storage = std::make_shared<StorageBackends>(server.State(), std::move(options.s3)),
      .signer = std::make_shared<RequestSigner>(),
      .buckets = std::make_shared<BucketFiles>(stateDir.empty() ? std::filesystem::path()
                                                                : stateDir / "buckets")};
  RegisterStorageBackends(server, standIns.storage, standIns.signer);
  RegisterUpyunStore(server, standIns.buckets, standIns.signer);
  RegisterUcloudStore(server, standIns.buckets, standIns.signer);
  return standIns;
}

}  // namespace korvel::devcloud
