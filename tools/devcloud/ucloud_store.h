// Stand-in for the UCloud file store, on the devcloud port for requests to the hosts
// "<bucket>." + kUcloudHost (clients use the endpoint http://ucloud.localhost:PORT and put the
// bucket in front; such names resolve to the loopback address). Requests go to "/<object name>":
//   HEAD    attributes: Content-Type, Content-Length, Last-Modified (HTTP date)
//   GET     the object; with "Range: bytes=a-[b]" (or "bytes=-n") the part asked for, status 206
//           and Content-Range "bytes a-b/size" (an empty object: "bytes */0"); without, 200
//   GET     /?list&prefix=P&marker=M&limit=N (any order, values as they are): the objects whose
//           names begin with P and sort after M, by name, at most N (default and most 1000):
//           {"NextMarker": the last name when more follow, else "", "DataSet":
//           [{"FileName","Size","ModifyTime"}]}
//   POST    stores the body with its Content-Type; a Content-MD5 (32 lower-case hexadecimal
//           digits) must match the body
//   DELETE  removes the object (204)
// Every request must carry the Authorization and Date that the application-cloud stand-in issued
// for exactly it (service "ucloud", its method, the object name (empty for listings), its
// Content-Type (uploads) and Content-MD5, and the listing's prefix). Failures have a status of at
// least 400 and the body {"RetCode":N,"ErrMsg":"..."}: 404 missing object, 403 with 15015
// "denied" for a bad signature, 400 an MD5 mismatch, 416 a range past the end.
#pragma once

#include <memory>
#include <string_view>

#include "devcloud/bucket_files.h"
#include "devcloud/request_signer.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

inline constexpr std::string_view kUcloudHost = "ucloud.localhost";

// Registers the store's routes; its objects are the buckets of `files`.
void RegisterUcloudStore(Server& server, std::shared_ptr<BucketFiles> files,
                         std::shared_ptr<const RequestSigner> signer);

}  // namespace korvel::devcloud
