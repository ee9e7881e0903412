// The server side of the settings store: which object store each user's settings go to (the
// application cloud's backend description), the request signatures for the UpYun and UCloud
// stand-ins, and the credentials of the S3-compatible store that the "minio" backend names (the
// sync server's). All of them need the cookie "token" with a live application-cloud token; they
// answer bare JSON objects, not the envelope, and fail with {"error":{"code","msg"}}:
//
//   GET  <axcloud>/api/v1/backend
//        {"service","bucket","pathPrefix"}; pathPrefix is "u/<the user's numeric id>"; or the
//        error set for the user
//   POST <axcloud>/api/v1/upyun/signature, <axcloud>/api/v1/ucloud/signature
//        body {"method","path","contentType","contentMd5","listPrefix"} (strings, all present;
//        otherwise 400 "bad request"), header X-Machine-ID: {"auth","date"}, a signature the
//        store stand-ins accept for exactly that request sent with that Date
//   GET  <sync>/minio/auth (header X-Machine-ID)
//        {"access_key_id","secret_access_key","session_token","bucket","minio_url","region",
//        "expiration" (RFC 3339, UTC)}; 500 "no object store" when none is configured
//   (401 {"error":{"code":401,"msg":"token invalid"}} without a live token.)
//
// For tests and developers:
//   POST /devcloud/storage
//        {"user":NAME,"service":S[,"bucket":B]}: NAME's backend answer names S (any string;
//        "minio", "upyun" and "ucloud" work); {"user":NAME,"error":{"code":N,"msg":M}}: NAME's
//        backend answer is that error; {"minio":{"url","access_key_id","secret_access_key",
//        "session_token","bucket","region","expires_in" (seconds from each answer to its
//        expiration; may be negative)}} describes the S3 store (url required, the rest as in
//        S3Store), {"minio":null} forgets it. Members may be combined.
//   GET  /devcloud/signatures
//        the envelope with the list of every signature issued (RequestSigner::IssuedJson)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devcloud/request_signer.h"
#include "devcloud/server.h"

namespace korvel::devcloud {

// The bucket of the UpYun and UCloud backends unless one is set for the user.
inline constexpr std::string_view kSettingsBucket = "korvel-settings";

// An S3-compatible store; the defaults are those of the s3rver program (its one key pair).
struct S3Store {
  std::string url;  // "http://127.0.0.1:PORT"; a URL without scheme means plain HTTP
  std::string accessKeyId = "S3RVER";
  std::string secretAccessKey = "S3RVER";
  std::string sessionToken;
  std::string bucket = "korvel-sync";
  std::string region = "us-east-1";
  std::int64_t expiresIn = 3600;  // seconds from each credential answer to its expiration
};

class StorageBackends {
 public:
  // A user without a backend of their own gets "minio" when `s3` is given, else "upyun".
  StorageBackends(StateStore& state, std::optional<S3Store> s3);
  StorageBackends(const StorageBackends&) = delete;
  StorageBackends& operator=(const StorageBackends&) = delete;

  void SetS3(std::optional<S3Store> s3);
  std::optional<S3Store> S3() const;

  // From now on the backend answer for `user` names `service`, with `bucket` (empty: the
  // S3 store's bucket for "minio", else kSettingsBucket). Kept in the state.
  korvel::Status SetService(const std::string& user, const std::string& service,
                            const std::string& bucket = {});
  // From now on the backend answer for `user` is {"error":{"code":code,"msg":message}}.
  korvel::Status SetError(const std::string& user, int code, const std::string& message);

  // The backend answer for `user`.
  Json Describe(const std::string& user) const;

 private:
  StateStore& state_;
  mutable std::mutex mutex_;
  std::optional<S3Store> s3_;
};

void RegisterStorageBackends(Server& server, std::shared_ptr<StorageBackends> backends,
                             std::shared_ptr<RequestSigner> signer);

}  // namespace korvel::devcloud
