// Moving a local file to and from the object store by a pre-signed address. The address carries
// all authorization, so the client holds no credentials. Files are streamed in both directions,
// never held in memory whole.
#pragma once

#include <string>

#include "common/error.h"

namespace korvel::axcloud {

// The object store behind one address.
class Bucket {
 public:
  // PUTs the local file to `signUrl` with Content-MD5 from `md5Hex` (the store refuses a body
  // that does not match). A missing file is ErrNoSuchFile; any other failure, a refusal of the
  // store included, ErrOssOpt.
  Status PutObject(const std::string& signUrl, const std::string& localPath,
                   const std::string& md5Hex) const;

  // GETs `signUrl` into `localPath` after CheckWriteFile. The store's 404 is ErrRecordNotExist,
  // its other refusals a plain error naming the status; a missing directory ErrNoSuchFile.
  // Nothing is left at `localPath` on failure.
  Status GetObject(const std::string& signUrl, const std::string& localPath) const;

 private:
  friend Result<Bucket> GetBucket(const std::string& address);
  Bucket() = default;
};

// A bucket for the store of `address`: only http and https addresses with a host; anything else
// is ErrOssOpt.
Result<Bucket> GetBucket(const std::string& address);

}  // namespace korvel::axcloud
