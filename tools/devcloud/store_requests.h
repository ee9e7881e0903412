// What the UpYun and UCloud stand-ins share in handling a request: the answers and misbehaviours
// queued for it, uploads they refuse, objects they send.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

#include "devcloud/bucket_files.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

struct Admission {
  // The request is answered (or, stalled or closed, left without an answer): nothing more to do.
  bool answered = false;
  // A ranged read is to be answered with status 200 and the whole object.
  bool ignoreRange = false;
};

// Applies the answer queued for the request (`path` as the client sent it) before the store does
// its own work: holds a stalled or delayed request, writes an answer of its own, or, for an
// upload (`read` is its body, else null), reads `closeAfterBytes` of the body and closes the
// connection. Blocks as long as the queued answer holds the request.
Admission AdmitStoreRequest(Server& server, const httplib::Request& request,
                            httplib::Response& response, const std::string& path,
                            const httplib::ContentReader* read);

// Reads a request body and throws it away: an upload refused before its body was read must still
// take it off the connection, or the next request on it would start inside the body.
void DiscardBody(const httplib::ContentReader& read);

// Answers with bytes [offset, offset + length) of an opened object, read from its descriptor as
// the answer is sent; an empty range is an empty body.
void SendObject(httplib::Response& response, const BucketFiles::Opened& opened, std::int64_t offset,
                std::int64_t length, const std::string& contentType);

// The request's path as it arrived, still escaped (without the query): what a signature binds,
// unlike the decoded path the routes match.
std::string SentPath(const httplib::Request& request);

// The form in which the stores take an upload's Content-MD5: 32 lower-case hexadecimal digits.
bool IsMd5Hex(const std::string& text);

}  // namespace korvel::devcloud
