/*
 * Issues and checks request signatures by computing the same HMAC both times. Issue and Verify go
 * through Sign, so a change to the signed text affects both alike. Verify does not consult the
 * list of issued signatures, which serves only for inspection. The key stays unchanged after
 * construction, so the mutex guards the list alone.
 */
#include "devcloud/request_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/crypto.h"

namespace korvel::devcloud {

namespace {

constexpr std::size_t kKeyBytes = 32;

}  // namespace

std::string HttpDate(std::int64_t unixSeconds) {
  const std::time_t t = unixSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Day and month names in English whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026 and Dec. The result
  // has 29 characters.
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

RequestSigner::RequestSigner() : key_(kKeyBytes, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), kKeyBytes) != 1) {
    throw std::runtime_error("no random bytes for the signing key");
  }
}

std::string RequestSigner::Sign(const SignedRequest& request) const {
  const bool ucloud = request.service == kUcloudService;
  // An UpYun content type is replaced by an empty field, so differing types still verify. Each
  // field keeps its line even when empty, so a value cannot slide into its neighbour's place.
  const std::string text = request.service + "\n" + request.method + "\n" + request.path + "\n" +
                           (ucloud ? request.contentType : "") + "\n" + request.contentMd5 + "\n" +
                           request.listPrefix + "\n" + request.date;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  return std::string(ucloud ? "UCloud" : "UPYUN") +
         " devcloud:" + Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string RequestSigner::Issue(const SignedRequest& request, const std::string& user,
                                 const std::string& machineId) {
  std::string authorization = Sign(request);
  std::lock_guard lock(mutex_);
  // Repeated requests are recorded each time, although equal ones get equal signatures.
  issued_.push_back(
      {.request = request, .user = user, .machineId = machineId, .authorization = authorization});
  return authorization;
}

bool RequestSigner::Verify(const SignedRequest& request, const std::string& authorization) const {
  const std::string expected = Sign(request);
  // The length is compared first because CRYPTO_memcmp reads expected.size() bytes from both.
  return authorization.size() == expected.size() &&
         CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) == 0;
}

std::vector<IssuedSignature> RequestSigner::Issued() const {
  // The copy is made under the lock, so IssuedJson can walk its own list while other threads go on
  // issuing.
  std::lock_guard lock(mutex_);
  return issued_;
}

Json RequestSigner::IssuedJson() const {
  Json list = Json::array();
  for (const IssuedSignature& issued : Issued()) {
    const SignedRequest& r = issued.request;
    list.push_back({{"service", r.service},
                    {"method", r.method},
                    {"path", r.path},
                    {"contentType", r.contentType},
                    {"contentMd5", r.contentMd5},
                    {"listPrefix", r.listPrefix},
                    {"date", r.date},
                    {"user", issued.user},
                    {"machineId", issued.machineId},
                    {"auth", issued.authorization}});
  }
  return list;
}

}  // namespace korvel::devcloud
