// An AWS Signature Version 4 signer of our own, written from the published algorithm, for tests
// that check the signatures the HTTP client puts on S3 requests: the S3-compatible test store
// checks access keys but not signatures, so a test recomputes the signature of a captured request
// and compares. Test code only; the product signs through its HTTP client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::test {

struct SigV4Input {
  std::string method;
  std::string path;   // as sent, already URI-encoded; used as the canonical URI unchanged
  std::string query;  // the raw query string as sent (without '?'), may be empty
  // Every header of the request as sent; names in any letter case, a repeated name allowed.
  std::vector<std::pair<std::string, std::string>> headers;
  // Lower-case names of the signed headers, as listed in the captured Authorization.
  std::vector<std::string> signedHeaders;
  std::string payloadHash;  // the x-amz-content-sha256 value
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::string service;
  std::string amzDate;  // YYYYMMDDTHHMMSSZ
};

// The Authorization header value
// "AWS4-HMAC-SHA256 Credential=<key>/<date>/<region>/<service>/aws4_request,
// SignedHeaders=<a;b;c>, Signature=<64 hex digits>" for `input`. The query is put in canonical
// form (parameters sorted by name, then value; names and values RFC 3986-encoded, a bare name
// taking an empty value), which leaves an already canonical query as it is. Throws
// std::invalid_argument when a signed header is not among the headers.
std::string SigV4Authorization(const SigV4Input& input);

// The signed-header names listed in a captured Authorization value (its "SignedHeaders=" part, as
// written); empty when there is none.
std::vector<std::string> SignedHeadersOf(std::string_view authorization);

}  // namespace korvel::test
