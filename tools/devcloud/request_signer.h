// The signatures that the application-cloud stand-in issues for requests to the UpYun and UCloud
// stand-ins, and that those check. A signature is an HMAC, with a key made at start, over the
// service, the request's method, path, content type (UCloud only), content MD5 and list prefix,
// and the date it was issued with; so a signature fits exactly one request, sent with that date.
// Every issued signature is remembered, for tests that want to see what a client asked for.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devcloud/state_store.h"

namespace korvel::devcloud {

inline constexpr std::string_view kUpyunService = "upyun";
inline constexpr std::string_view kUcloudService = "ucloud";

// What a signature is bound to.
struct SignedRequest {
  std::string service;  // kUpyunService or kUcloudService
  std::string method;
  std::string path;         // UpYun: "/<bucket>/<object>"; UCloud: the object name, no "/"
  std::string contentType;  // ignored for UpYun, whose clients never sign one
  std::string contentMd5;   // 32 lower-case hexadecimal digits; empty when there is no body
  std::string listPrefix;   // UCloud listings: the prefix; else empty
  std::string date;         // HTTP date, as the Date header carries it
};

struct IssuedSignature {
  SignedRequest request;
  std::string user;
  std::string machineId;
  std::string authorization;
};

class RequestSigner {
 public:
  // Makes a random key.
  RequestSigner();
  RequestSigner(const RequestSigner&) = delete;
  RequestSigner& operator=(const RequestSigner&) = delete;

  // The Authorization value for `request` ("UPYUN devcloud:<Base64>" or "UCloud
  // devcloud:<Base64>"), remembered with who asked for it.
  std::string Issue(const SignedRequest& request, const std::string& user,
                    const std::string& machineId);
  // True when `authorization` is what Issue answers for exactly `request`.
  bool Verify(const SignedRequest& request, const std::string& authorization) const;

  // Every signature issued so far, oldest first. As JSON (GET /devcloud/signatures answers it):
  // [{"service","method","path","contentType","contentMd5","listPrefix","date","user",
  // "machineId","auth"}].
  std::vector<IssuedSignature> Issued() const;
  Json IssuedJson() const;

 private:
  std::string Sign(const SignedRequest& request) const;

  std::string key_;
  mutable std::mutex mutex_;
  std::vector<IssuedSignature> issued_;
};

// `unixSeconds` as an HTTP date ("Tue, 15 Dec 2026 10:00:00 GMT").
std::string HttpDate(std::int64_t unixSeconds);

}  // namespace korvel::devcloud
