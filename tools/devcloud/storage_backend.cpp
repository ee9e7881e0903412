/*
 * Decides which object store each user is sent to and hands out what a client needs to reach it.
 * The choice per user lives in a document of the state store, while the description of the S3
 * store is held in memory only, behind a mutex. Describe joins the two with the account's id. The
 * routes registered at the end serve that answer, request signatures and S3 credentials to users
 * with a valid token, and a control route changes the settings behind them.
 */
#include "devcloud/storage_backend.h"

#include <chrono>
#include <ctime>

#include "common/crypto.h"
#include "devcloud/account_server.h"
#include "devcloud/axcloud_server.h"
#include "devcloud/server.h"
#include "devcloud/sync_server.h"

namespace korvel::devcloud {

namespace {

// Document "storage_backends": {username: {"service","bucket"} or {"error":{"code","msg"}}}.
constexpr const char* kBackends = "storage_backends";

// Unlike the envelope of Refuse, this body has a single "error" member, for example
// {"error":{"code":401,"msg":"token invalid"}}, and the HTTP status is set by each caller.
Answer Error(int status, int code, const std::string& message) {
  return {.status = status, .body = {{"error", {{"code", code}, {"msg", message}}}}};
}

// Calls `handle` with the username of the request's token cookie; 401 otherwise.
Handler WithTokenUser(StateStore& state,
                      std::function<Answer(const std::string&, const httplib::Request&)> handle) {
  // The state is captured by reference and must outlive the handler. The grant is looked up on
  // each request, so a change to it takes effect with the next one.
  return [&state, handle = std::move(handle)](const httplib::Request& request) {
    const Json grant = ValidGrant(state, CookieValue(request, "token"));
    if (grant.is_null()) return Error(401, 401, "token invalid");
    return handle(grant.value("username", std::string()), request);
  };
}

Answer Sign(RequestSigner& signer, std::string_view service, const std::string& user,
            const httplib::Request& request) {
  auto body = JsonBody(request);
  constexpr const char* kMembers[] = {"method", "path", "contentType", "contentMd5", "listPrefix"};
  if (!body || !body->is_object()) return Error(400, 400, "bad request");
  // All five members must be present as strings, though they may be empty. Checking first matters
  // because the conversions below throw on any other type.
  for (const char* member : kMembers) {
    if (!body->contains(member) || !(*body)[member].is_string()) {
      return Error(400, 400, "bad request");
    }
  }
  const std::string machineId = request.get_header_value("X-Machine-ID");
  if (machineId.empty()) return Error(400, 400, "X-Machine-ID required");
  // The date comes from this server's clock, not from the client, and is returned beside the auth
  // value issued for it.
  const SignedRequest signed_{.service = std::string(service),
                              .method = (*body)["method"],
                              .path = (*body)["path"],
                              .contentType = (*body)["contentType"],
                              .contentMd5 = (*body)["contentMd5"],
                              .listPrefix = (*body)["listPrefix"],
                              .date = HttpDate(UnixNow())};
  return {.body = {{"auth", signer.Issue(signed_, user, machineId)}, {"date", signed_.date}}};
}

Answer MinioAuth(const StorageBackends& backends, const httplib::Request& request) {
  if (request.get_header_value("X-Machine-ID").empty()) {
    return Error(400, 400, "X-Machine-ID required");
  }
  // A copy made under the lock, so the fields below belong to one store even if Configure replaces
  // it meanwhile.
  const auto s3 = backends.S3();
  if (!s3) return Error(500, 500, "no object store");
  // The expiration is counted from the moment of the request: with `expiresIn` at 3600, a request
  // at 10:00:00Z is told 11:00:00Z.
  return {.body = {{"access_key_id", s3->accessKeyId},
                   {"secret_access_key", s3->secretAccessKey},
                   {"session_token", s3->sessionToken},
                   {"bucket", s3->bucket},
                   {"minio_url", s3->url},
                   {"region", s3->region},
                   {"expiration", Rfc3339(UnixNow() + s3->expiresIn)}}};
}

// The S3 store a {"minio":{...}} control body describes.
korvel::Result<S3Store> S3StoreOf(const Json& description) {
  // A missing "url" reads as null and fails the same test as one of the wrong type. The object
  // test must come first, since value() throws on anything else.
  if (!description.is_object() || !description.value("url", Json()).is_string()) {
    return Fail("minio needs at least {\"url\": string}");
  }
  S3Store s3;
  s3.url = description["url"];
  // Pairs each optional member with the field it fills; a member left out keeps the field's
  // default.
  for (auto [member, field] : {std::pair{"access_key_id", &s3.accessKeyId},
                               {"secret_access_key", &s3.secretAccessKey},
                               {"session_token", &s3.sessionToken},
                               {"bucket", &s3.bucket},
                               {"region", &s3.region}}) {
    if (!description.contains(member)) continue;
    if (!description[member].is_string()) return Fail(std::string(member) + " must be a string");
    *field = description[member].get<std::string>();
  }
  if (description.contains("expires_in")) {
    if (!description["expires_in"].is_number_integer()) {
      return Fail("expires_in must be a number of seconds");
    }
    s3.expiresIn = description["expires_in"];
  }
  return s3;
}

// One body may carry both parts. The S3 description is parsed first but applied last, so a body
// refused for its user part leaves the S3 store as it was.
Answer Configure(StorageBackends& backends, const httplib::Request& request) {
  auto body = JsonBody(request);
  if (!body || !body->is_object() || (!body->contains("minio") && !body->contains("user"))) {
    return Refuse(10000, "want {\"user\",\"service\"}, {\"user\",\"error\"} or {\"minio\"}", 400);
  }
  std::optional<S3Store> s3;
  // {"minio":null} leaves `s3` empty, and SetS3 below then removes the store; a body without
  // "minio" does not touch it.
  if (body->contains("minio") && !(*body)["minio"].is_null()) {
    auto parsed = S3StoreOf((*body)["minio"]);
    if (!parsed) return Refuse(10000, parsed.error().Text(), 400);
    s3 = std::move(*parsed);
  }
  if (body->contains("user")) {
    const Json& user = (*body)["user"];
    // value() returns a temporary here, which the const reference keeps alive to the end of the
    // block. A missing member becomes null and fails the type tests below.
    const Json& service = body->value("service", Json());
    const Json& error = body->value("error", Json());
    // The default is an empty string, so a missing bucket passes the string test and is stored
    // empty, for Describe to fill in.
    const Json& bucket = body->value("bucket", Json(""));
    if (!user.is_string() || user.get<std::string>().empty()) {
      return Refuse(10000, "user must be a name", 400);
    }
    korvel::Status stored;
    // A valid service wins when the body also has an "error".
    if (service.is_string() && bucket.is_string()) {
      stored = backends.SetService(user, service, bucket);
    } else if (error.is_object() && error.value("code", Json()).is_number_integer() &&
               error.value("msg", Json()).is_string()) {
      stored = backends.SetError(user, error["code"], error["msg"]);
    } else {
      return Refuse(10000, "want \"service\" (and \"bucket\") or \"error\":{\"code\",\"msg\"}",
                    400);
    }
    if (!stored) return Refuse(9999, stored.error().Text(), 500);
  }
  if (body->contains("minio")) backends.SetS3(std::move(s3));
  return Ok();
}

}  // namespace

StorageBackends::StorageBackends(StateStore& state, std::optional<S3Store> s3)
    : state_(state), s3_(std::move(s3)) {}

void StorageBackends::SetS3(std::optional<S3Store> s3) {
  std::lock_guard lock(mutex_);
  s3_ = std::move(s3);
}

std::optional<S3Store> StorageBackends::S3() const {
  std::lock_guard lock(mutex_);
  return s3_;
}

korvel::Status StorageBackends::SetService(const std::string& user, const std::string& service,
                                           const std::string& bucket) {
  return state_.Update(kBackends, [&](Json& backends) {
    // The document is null until the first user is set.
    if (!backends.is_object()) backends = Json::object();
    // Replaces the user's whole entry, so an error set earlier is gone; SetError drops the service
    // and bucket in the same way.
    backends[user] = {{"service", service}, {"bucket", bucket}};
    return true;
  });
}

korvel::Status StorageBackends::SetError(const std::string& user, int code,
                                         const std::string& message) {
  return state_.Update(kBackends, [&](Json& backends) {
    if (!backends.is_object()) backends = Json::object();
    backends[user] = {{"error", {{"code", code}, {"msg", message}}}};
    return true;
  });
}

Json StorageBackends::Describe(const std::string& user) const {
  const Json all = state_.Get(kBackends);
  const Json own = all.is_object() && all.contains(user) ? all[user] : Json::object();
  // A configured error hides everything else, including the S3 store.
  if (own.contains("error")) return {{"error", own["error"]}};
  const auto s3 = S3();
  // Without an entry of their own, users follow the S3 store: "minio" while one is set, "upyun"
  // otherwise. The default is worked out on each call, so SetS3 moves these users at once.
  const std::string service = own.value("service", std::string(s3 ? "minio" : "upyun"));
  std::string bucket = own.value("bucket", std::string());
  // Only "minio" takes the bucket of the S3 store, and only while there is one; other cases fall
  // back to `kSettingsBucket`.
  if (bucket.empty()) bucket = service == "minio" && s3 ? s3->bucket : std::string(kSettingsBucket);
  // The account's numeric id; a user without an account (set up by hand) gets a digest.
  const Json profile = AccountProfile(state_, user);
  // A uid of "1001" gives the prefix "u/1001". The digest is cut to 16 hex digits and depends on
  // the name alone, so such a user keeps the same prefix.
  const std::string id = profile.is_object() && profile.value("uid", Json()).is_string()
                             ? profile["uid"].get<std::string>()
                             : Sha256Hex(user).substr(0, 16);
  return {{"service", service}, {"bucket", bucket}, {"pathPrefix", "u/" + id}};
}

void RegisterStorageBackends(Server& server, std::shared_ptr<StorageBackends> backends,
                             std::shared_ptr<RequestSigner> signer) {
  StateStore& state = server.State();
  const std::string api = std::string(kAxcloudPrefix) + "/api/v1";
  server.Get(api + "/backend",
             WithTokenUser(state, [backends](const std::string& user, const httplib::Request&) {
               return Answer{.body = backends->Describe(user)};
             }));
  // Both services share one handler body; the captured `service` tells Sign which of them the
  // request is for.
  for (std::string_view service : {kUpyunService, kUcloudService}) {
    server.Post(api + "/" + std::string(service) + "/signature",
                WithTokenUser(state, [signer, service](const std::string& user,
                                                       const httplib::Request& request) {
                  return Sign(*signer, service, user, request);
                }));
  }
  server.Get(std::string(kSyncPrefix) + "/minio/auth",
             WithTokenUser(state, [backends](const std::string&, const httplib::Request& request) {
               return MinioAuth(*backends, request);
             }));
  // Not wrapped in WithTokenUser: the body names the user to configure, who needs no account or
  // token yet.
  server.Post("/devcloud/storage", [backends](const httplib::Request& request) {
    return Configure(*backends, request);
  });
  server.Get("/devcloud/signatures",
             [signer](const httplib::Request&) { return Ok(signer->IssuedJson()); });
}

}  // namespace korvel::devcloud
