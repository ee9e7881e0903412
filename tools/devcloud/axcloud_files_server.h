// Stand-in for the application-cloud server's file requests (access addresses, metadata, space,
// emptying), with the object store whose addresses it hands out on the same port.
#pragma once

#include <cstdint>

#include "devcloud/server.h"

namespace korvel::devcloud {

struct Limits {
  std::int64_t fileSizeMax = 10 * 1024 * 1024;  // file_size_max of the sessions it issues
  std::int64_t totalSize = 1024 * 1024 * 1024;  // total_size of every user's space
};

// The limits as set with POST <axcloud>/devcloud/limits {"file_size_max","total_size"} (either
// may be left out), else the defaults.
Limits FileLimits(StateStore& state);

// GET <axcloud>/api/v0/app/acl, PUT, GET and DELETE <axcloud>/api/v0/app/meta,
// GET <axcloud>/api/v0/user/space/usage, DELETE <axcloud>/api/v1/yun/empty, the limits, and the
// object store below /oss/objects/ (its objects in <state dir>/objects, or a temporary
// directory when the state is in memory).
void RegisterAxcloudFiles(Server& server);

}  // namespace korvel::devcloud
