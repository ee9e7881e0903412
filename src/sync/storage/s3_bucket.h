// The S3-compatible bucket driver: path-style addresses (<endpoint>/<bucket>/<name>), requests
// signed by libcurl's built-in AWS Signature Version 4, list answers read as XML.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sync/storage/bucket.h"

namespace korvel::sync::storage {

struct S3Config {
  // With a scheme it is used as given; without one it is reached over https.
  std::string endpoint;
  std::string bucket;
  std::string region;  // empty: "us-east-1"
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  // sent as x-amz-security-token when not empty
};

// Reads a ListObjectsV2 answer; an answer that is not one, or with more than kMaxAnswerValues
// elements and attributes, fails with "Parse list: ...".
Result<ListPage> ParseS3Listing(std::string_view xml);

// The query of a listing in the canonical form the signature covers: parameters sorted by name,
// values escaped as RFC 3986 wants ("/" as %2F).
std::string S3ListQuery(const PageOptions& options);

std::unique_ptr<Bucket> OpenS3Bucket(S3Config config);

}  // namespace korvel::sync::storage
