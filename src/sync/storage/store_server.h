// The server requests behind the versioned store: which object store a user gets (backend
// description), the S3-compatible store's credentials, signatures for the two own drivers and
// version stamps. Each carries the session's access token as the cookie "token" and ends by the
// deadline it is given, however the server trickles; only the JSON answer counts, whatever the
// HTTP status. Nothing of a token, key or signature reaches a log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/http_request.h"
#include "sync/storage/bucket.h"

namespace korvel::sync::storage {

// The account's current access token; an empty token counts as none.
using TokenSource = std::function<Result<std::string>()>;

struct RespError {
  int code = 0;
  std::string msg;
};

struct BackendResp {
  std::string service;
  std::string bucket;
  std::string pathPrefix;
  std::optional<RespError> error;
};

struct Credentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;
  std::string bucket;
  std::string minioURL;
  std::string region;
  std::chrono::system_clock::time_point expiration;
};

struct AuthRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string contentMd5;
  std::string listPrefix;
};

struct AuthResponse {
  std::string auth;
  std::string date;
  std::optional<RespError> error;
};

// The answers as JSON objects: members of the wrong type, and texts that are not objects, fail.
// An absent string member reads as empty.
Result<BackendResp> DecodeBackendResp(std::string_view body);
// Also fails without a key, bucket or address, or with an expiration that is not RFC 3339.
Result<Credentials> DecodeCredentials(std::string_view body);
// Also fails when "auth" or "date" is no header value (IsValidHeaderValue).
Result<AuthResponse> DecodeAuthResponse(std::string_view body);

// GET <application-cloud server>/api/v1/backend. Errors: the token's, "Backend get Token empty",
// "Http do: ...", "Decode response: ...", and "Backend: <msg>(<code>)" for an answer with
// "error".
Result<BackendResp> RequestBackend(const TokenSource& token, Deadline deadline);

// GET <sync server>/minio/auth with X-Machine-ID. Errors: the token's, "MinioAuthToken get Token
// empty", "new request: ...", "http do: ...", "decode auto response: ..." (also for an answer
// without keys or with an unreadable expiration).
Result<Credentials> RequestCredentials(const TokenSource& token, const std::string& hwID,
                                       Deadline deadline);

// The body of a signature request: the members method, path, contentType, contentMd5 and
// listPrefix, in that order.
std::string SignatureRequestBody(const AuthRequest& request);

// POST <application-cloud server>/api/v1/<cloud>/signature; answers the header set to send:
// Authorization, Date, and Content-Type and Content-MD5 when they are not empty. Errors:
// "marshal auth request: ...", the token's, "storage Authorization get Token empty",
// "new request: ...", "http do: ...", "decode auto response: ...", "Auth: <msg>(<code>)".
Result<HTTPHeaders> RequestSignature(const std::string& cloud, const std::string& hwID,
                                     const TokenSource& token, const AuthRequest& request,
                                     Deadline deadline);

// The signer of the own drivers' requests (korvelSyncAuth): RequestSignature for backend kind
// `cloud` ("upyun" or "ucloud").
Authorizer KorvelSyncAuth(std::string cloud, std::string hwID, TokenSource token);

// GET <sync server>/timeVersion: a new version stamp, as given. Errors: the token's, "time
// version: ...", "http do: ...", "decode result: ...".
Result<std::string> RequestTimeVersion(const TokenSource& token, Deadline deadline);

// The HTTP client of the store and its drivers: one for the process, without an overall limit
// (each request carries its own).
HTTPClient& StoreHTTPClient();

}  // namespace korvel::sync::storage
