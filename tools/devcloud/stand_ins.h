// Every server korvel-devcloud stands in for, registered on one frame.
#pragma once

#include <memory>
#include <optional>

#include "devcloud/bucket_files.h"
#include "devcloud/request_signer.h"
#include "devcloud/server.h"
#include "devcloud/storage_backend.h"

namespace korvel::devcloud {

struct StandInOptions {
  // The S3-compatible store that the "minio" settings backend names; none: users get "upyun".
  std::optional<S3Store> s3;
};

// The parts of the stand-ins that tests and main reach in C++.
struct StandIns {
  std::shared_ptr<StorageBackends> storage;
  std::shared_ptr<RequestSigner> signer;
  // The objects of the UpYun and UCloud stand-ins (<state dir>/buckets, or a temporary
  // directory when the state is in memory); their buckets are "upyun/<bucket>" and
  // "ucloud/<bucket>".
  std::shared_ptr<BucketFiles> buckets;
};

StandIns RegisterStandIns(Server& server, StandInOptions options = {});

}  // namespace korvel::devcloud
