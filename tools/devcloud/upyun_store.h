// Stand-in for the UpYun object store, on the devcloud port for requests to the host
// kUpyunHost (clients use the endpoint http://upyun.localhost:PORT; such names resolve to the
// loopback address). Requests go to "/<bucket>/<object name>":
//   HEAD    attributes: x-upyun-file-size, Content-Type, Last-Modified (HTTP date),
//           X-Upyun-Meta-<key> for each metadata entry
//   GET     the whole object (any Range header is ignored); a path ending in "/" (or the bare
//           bucket) lists that directory instead: the request headers X-List-Limit (default
//           100, at most 10000) and X-List-Iter (the token of the previous page) choose the page;
//           the body has one line "name\ttype\tsize\ttime" per direct child, files typed "N",
//           sub-directories "F" (size 0); the answer header x-upyun-list-iter carries the next
//           page's token, or kUpyunEndOfList on the last page. A directory without objects is an
//           empty listing.
//   PUT     stores the body with its Content-Type and each x-upyun-meta-<key> header; a
//           Content-MD5 (32 lower-case hexadecimal digits) must match the body
//   DELETE  removes the object
// Every request must carry the Authorization and Date that the application-cloud stand-in issued
// for exactly it (service "upyun", its method, its path, its Content-MD5, an empty list prefix).
// Failures: a status other than 200, the header X-Error-Code and a JSON body {"msg","code","id"}:
// 404 "40400001" missing object, 401 "40100005" bad signature, 400 "40000006" MD5 mismatch or a
// malformed Content-MD5, 400 "40000001" an upload without an object name, 500 "50000000" when the
// disk refuses an upload.
#pragma once

#include <memory>
#include <string_view>

#include "devcloud/bucket_files.h"
#include "devcloud/request_signer.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

inline constexpr std::string_view kUpyunHost = "upyun.localhost";
inline constexpr std::string_view kUpyunEndOfList = "g2gCZAAEbmV4dGQAA2VvZg";

// Registers the store's routes; its objects are the buckets of `files`.
void RegisterUpyunStore(Server& server, std::shared_ptr<BucketFiles> files,
                        std::shared_ptr<const RequestSigner> signer);

}  // namespace korvel::devcloud
