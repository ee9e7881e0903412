/*
 * Asks two servers which object store an account has, and for its credentials, request signatures
 * and version stamps. Each request function takes a token from the token source, passes a Call to
 * Send and hands the answer's text to code that turns JSON into checked values. A failure at any
 * step ends the chain and comes back as an error value. The HTTP status is not looked at, so a
 * refusal is known only by the members of the answer. Tokens are not kept between calls.
 */
#include "sync/storage/store_server.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/env_config.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/response_envelope.h"
#include "common/settings.h"
#include "sync/storage/driver_common.h"
#include "sync/storage/storage.h"

namespace korvel::sync::storage {

namespace {

using Json = nlohmann::json;

std::string AXCloudServer() { return config::GetAXCloudConf().AXCloudServerAddr; }
std::string SyncServer() { return config::GetSetting(config::kKorvelSyncServerApi); }

// The token, or `emptyText` when there is none.
Result<std::string> TakeToken(const TokenSource& token, const char* emptyText) {
  // An empty std::function throws when called, so a missing source is caught first. The source's
  // own error is passed on unwrapped, while a missing source and an empty token both give
  // emptyText.
  if (!token) return Fail(emptyText);
  auto value = token();
  if (!value) return Fail(value.error());
  if (value->empty()) return Fail(emptyText);
  return value;
}

// One request as Send takes it. The callers fill it with designated initializers, which C++ wants
// in declaration order, so moving a field means reordering the calls too. An absent body differs
// from an empty one: only a present body sets the content type.
struct Call {
  std::string method;
  std::string url;
  std::string token;
  std::string hwID{};                 // X-Machine-ID when not empty
  std::optional<std::string> body{};  // JSON text
  Deadline deadline;
};

// The answer's body; "new request: ..." or "http do: ..." on failure.
Result<std::string> Send(const Call& call) {
  HTTPHeaders headers;
  if (!call.hwID.empty()) headers["X-Machine-ID"] = call.hwID;
  if (call.body) headers["Content-Type"] = "application/json";
  auto request = BuildHTTPRequest(call.method, call.url, headers, std::nullopt, std::nullopt,
                                  HTTPHeaders{{"token", call.token}}, HTTPRequestRules{});
  // RequestTimeVersion recognises this failure by the words "new request" at the start of its
  // text, so the two places must change together.
  if (!request) return Fail(request.error().Wrap("new request"));
  if (call.body) request->body = *call.body;
  HTTPStreams streams;
  // The whole request: a server that sends a little now and then trips no stall limit.
  streams.timeout = TimeLeft(call.deadline);
  // The answers are small JSON documents; a server sending more is not read to the end.
  streams.bodyLimit = kJSONAnswerLimit;
  auto response = StoreHTTPClient().Send(*request, streams);
  if (!response) return Fail(response.error().Wrap("http do"));
  if (!response->body) return Fail(response->body.error().Wrap("http do"));
  return std::move(*response->body);
}

// The bounds are checked on the raw text before the parser builds anything, since a short text can
// grow into a large tree of values. Parsing runs without exceptions: broken text gives a discarded
// value, which is tested before the type. A text such as [1] parses but is refused, because the
// decoders look members up by name.
Result<Json> ParseObject(std::string_view body) {
  if (auto bounded = JsonWithinBounds(body, kMaxAnswerValues); !bounded) {
    return Fail(bounded.error());
  }
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return Fail("not a JSON text");
  if (!parsed.is_object()) return Fail("not a JSON object");
  return parsed;
}

// A string member; absent or null reads as empty, any other type fails.
Result<std::string> StringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

// Three outcomes: a failure for a malformed member, an empty optional for no error, and a filled
// one for an error the server reports. An empty object {} still counts as reported, with code 0
// and an empty message, so RequestBackend would fail with "Backend: (0)".
Result<std::optional<RespError>> ErrorMember(const Json& object) {
  const auto it = object.find("error");
  if (it == object.end() || it->is_null()) return std::optional<RespError>();
  if (!it->is_object()) return Fail("\"error\" is not an object");
  RespError error;
  if (const auto code = it->find("code"); code != it->end() && !code->is_null()) {
    if (!code->is_number_integer()) return Fail("\"code\" is not an integer");
    const auto value = code->get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return Fail("\"code\" is out of range");
    error.code = static_cast<int>(value);
  }
  auto msg = StringMember(*it, "msg");
  if (!msg) return Fail(msg.error());
  error.msg = std::move(*msg);
  return std::optional<RespError>(std::move(error));
}

}  // namespace

// All four members are read before any is tested, and the first bad one in the order service,
// bucket, pathPrefix, error gives the failure. None is required: an answer with only "error"
// decodes with three empty strings, and RequestBackend then turns that error into its own failure.
Result<BackendResp> DecodeBackendResp(std::string_view body) {
  auto object = ParseObject(body);
  if (!object) return Fail(object.error());
  auto service = StringMember(*object, "service");
  auto bucket = StringMember(*object, "bucket");
  auto prefix = StringMember(*object, "pathPrefix");
  auto error = ErrorMember(*object);
  for (const auto* member : {&service, &bucket, &prefix}) {
    if (!*member) return Fail(member->error());
  }
  if (!error) return Fail(error.error());
  return BackendResp{*service, *bucket, *prefix, *error};
}

Result<Credentials> DecodeCredentials(std::string_view body) {
  auto object = ParseObject(body);
  if (!object) return Fail(object.error());
  Credentials credentials;
  const std::pair<const char*, std::string*> members[] = {
      {"access_key_id", &credentials.accessKeyID},
      {"secret_access_key", &credentials.secretAccessKey},
      {"session_token", &credentials.sessionToken},
      {"bucket", &credentials.bucket},
      {"minio_url", &credentials.minioURL},
      {"region", &credentials.region}};
  for (const auto& [key, field] : members) {
    auto text = StringMember(*object, key);
    if (!text) return Fail(text.error());
    // They go into request headers and the signature as they are.
    if (std::any_of(text->begin(), text->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      return Fail(fmt::format("\"{}\" holds a control character", key));
    }
    *field = std::move(*text);
  }
  auto expiration = StringMember(*object, "expiration");
  if (!expiration) return Fail(expiration.error());
  const auto when = ParseRFC3339(*expiration);
  if (!when) return Fail("\"expiration\" is not an RFC 3339 time");
  credentials.expiration = std::chrono::system_clock::from_time_t(*when);
  // Only these three are demanded; an absent secret, session token or region passes as empty text.
  if (credentials.accessKeyID.empty() || credentials.bucket.empty() ||
      credentials.minioURL.empty()) {
    return Fail("the credentials lack a key, bucket or address");
  }
  return credentials;
}

Result<AuthResponse> DecodeAuthResponse(std::string_view body) {
  auto object = ParseObject(body);
  if (!object) return Fail(object.error());
  auto auth = StringMember(*object, "auth");
  auto date = StringMember(*object, "date");
  auto error = ErrorMember(*object);
  if (!auth) return Fail(auth.error());
  if (!date) return Fail(date.error());
  if (!error) return Fail(error.error());
  // They become request headers as they are.
  if (!IsValidHeaderValue(*auth) || !IsValidHeaderValue(*date)) {
    return Fail("a header value holds a control character");
  }
  return AuthResponse{*auth, *date, *error};
}

HTTPClient& StoreHTTPClient() {
  // Never destroyed: uploads may still be running while the process exits.
  static auto* client = new HTTPClient();
  return *client;
}

Result<BackendResp> RequestBackend(const TokenSource& token, Deadline deadline) {
  auto value = TakeToken(token, "Backend get Token empty");
  if (!value) return Fail(value.error());
  const std::string url = AXCloudServer() + "/api/v1/backend";
  auto body = Send({.method = "GET", .url = url, .token = *value, .deadline = deadline});
  if (!body) {
    KLOG_ERROR("backend request failed: {}", body.error().Text());
    return Fail(body.error().Wrap("Http do"));
  }
  auto decoded = DecodeBackendResp(*body);
  if (!decoded) return Fail(decoded.error().Wrap("Decode response"));
  // Decoding succeeds for an answer that reports an error; only here does it become a failure.
  // With msg "denied" and code 7 the text is "Backend: denied(7)".
  if (decoded->error) {
    return Fail(fmt::format("Backend: {}({})", decoded->error->msg, decoded->error->code));
  }
  return decoded;
}

Result<Credentials> RequestCredentials(const TokenSource& token, const std::string& hwID,
                                       Deadline deadline) {
  auto value = TakeToken(token, "MinioAuthToken get Token empty");
  if (!value) return Fail(value.error());
  auto body = Send({.method = "GET",
                    .url = fmt::format("{}/{}/auth", SyncServer(), "minio"),
                    .token = *value,
                    .hwID = hwID,
                    .deadline = deadline});
  if (!body) return Fail(body.error());
  // No "error" member is looked for here. An answer that refuses the request without giving
  // credentials fails in the decoder, on its expiration or its empty fields.
  auto decoded = DecodeCredentials(*body);
  if (!decoded) return Fail(decoded.error().Wrap("decode auto response"));
  return decoded;
}

// ordered_json keeps the members as listed, where plain json would sort them by name. The dump is
// compact, and bytes that are not UTF-8, possible in a path or prefix, become replacement
// characters; the default handler would throw instead.
std::string SignatureRequestBody(const AuthRequest& request) {
  const nlohmann::ordered_json body = {{"method", request.method},
                                       {"path", request.path},
                                       {"contentType", request.contentType},
                                       {"contentMd5", request.contentMd5},
                                       {"listPrefix", request.listPrefix}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<HTTPHeaders> RequestSignature(const std::string& cloud, const std::string& hwID,
                                     const TokenSource& token, const AuthRequest& request,
                                     Deadline deadline) {
  std::string body = SignatureRequestBody(request);
  auto value = TakeToken(token, "storage Authorization get Token empty");
  if (!value) return Fail(value.error());
  auto answer = Send({.method = "POST",
                      .url = fmt::format("{}/api/v1/{}/signature", AXCloudServer(), cloud),
                      .token = *value,
                      .hwID = hwID,
                      .body = std::move(body),
                      .deadline = deadline});
  if (!answer) return Fail(answer.error());
  auto decoded = DecodeAuthResponse(*answer);
  if (!decoded) return Fail(decoded.error().Wrap("decode auto response"));
  if (decoded->error) {
    return Fail(fmt::format("Auth: {}({})", decoded->error->msg, decoded->error->code));
  }
  HTTPHeaders headers{{"Authorization", decoded->auth}, {"Date", decoded->date}};
  // The type and digest are repeated from the request that was signed, so what is sent matches the
  // signature. Empty ones were signed as empty and are left out.
  if (!request.contentType.empty()) headers["Content-Type"] = request.contentType;
  if (!request.contentMd5.empty()) headers["Content-Md5"] = request.contentMd5;
  return headers;
}

Authorizer KorvelSyncAuth(std::string cloud, std::string hwID, TokenSource token) {
  // The captures belong to the closure, because it is called after this function has returned. The
  // token source is kept rather than a token, so each signature asks for the token current at that
  // moment. The bucket in AuthOptions is not passed on.
  return [cloud = std::move(cloud), hwID = std::move(hwID), token = std::move(token)](
             const AuthOptions& options, Deadline deadline) {
    return RequestSignature(cloud, hwID, token,
                            AuthRequest{.method = options.Method,
                                        .path = options.Path,
                                        .contentType = options.ContentType,
                                        .contentMd5 = options.ContentMD5,
                                        .listPrefix = options.ListPrefix},
                            deadline);
  };
}

Result<std::string> RequestTimeVersion(const TokenSource& token, Deadline deadline) {
  if (!token) return Fail("time version: no token source");
  auto value = token();
  if (!value) return Fail(value.error());
  auto body = Send({.method = "GET",
                    .url = SyncServer() + "/timeVersion",
                    .token = *value,
                    .deadline = deadline});
  if (!body) {
    // Send has already put a step name in front. Only a failed build gets "time version" before
    // it; a failed exchange keeps its plain "http do" text.
    const bool building = body.error().Text().starts_with("new request");
    return Fail(building ? body.error().Wrap("time version") : body.error());
  }
  auto object = ParseObject(*body);
  if (!object) return Fail(object.error().Wrap("decode result"));
  auto version = StringMember(*object, "timeVersion");
  if (!version) return Fail(version.error().Wrap("decode result"));
  // The stamp becomes part of an object name and is compared as a string, which orders numbers
  // rightly only at equal length: "9" would rank above "10".
  if (!IsVersionStamp(*version)) return Fail("decode result: \"timeVersion\" is not 14 digits");
  return *version;
}

}  // namespace korvel::sync::storage
