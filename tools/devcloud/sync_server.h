// Stand-in for the sync server (the address in KORVEL_SYNC_SERVER_API): machine state, object-store
// credentials, version stamps. Both of its own requests need the cookie "token" with a live
// application-cloud token:
//   GET <sync>/timeVersion
//       {"timeVersion":"<14 digits>"}: the Unix time in seconds and a 4-digit counter, greater
//       than every stamp issued before by this process; 401 {"error":{"code":401,"msg":...}}
//   GET <sync>/machines/<id>
//       {"Online":true} while a live token was issued to machine <id>, else {"Online":false};
//       401 with a plain-text body
// The object-store credentials (<sync>/minio/auth) are served with the settings store's other
// requests (storage_backend.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "devcloud/server.h"

namespace korvel::devcloud {

// Its base address is the devcloud address followed by this.
inline constexpr std::string_view kSyncPrefix = "/sync";

// Version stamps: 10 digits of Unix seconds and a 4-digit counter, strictly increasing.
class TimeVersions {
 public:
  // The stamp for `unixSeconds`: its seconds and counter 0000, or, when that is not greater
  // than the last stamp issued, the last one plus 1.
  std::string Next(std::int64_t unixSeconds);

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;
};

void RegisterSyncServer(Server& server);

}  // namespace korvel::devcloud
