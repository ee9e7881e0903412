// The UpYun bucket driver: objects at <endpoint>/<bucket>/<name>, every request signed by the
// Authorizer it was opened with, failures named by the X-Error-Code header.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sync/storage/bucket.h"

namespace korvel::sync::storage {

// The provider's end-of-list marker in x-upyun-list-iter.
inline constexpr std::string_view kUpyunListEnd = "g2gCZAAEbmV4dGQAA2VvZg";

// Reads an UpYun directory listing: one record a line, tab-separated fields (quoted as in
// comma-separated files), exactly four fields (name, type, size, time), empty lines skipped.
// Keeps the records whose name starts with `nameFilter`, keyed `directory` + name. Errors are
// wrapped with "Parse List" ("Parse List: bad result" for a wrong field count, "Parse List: more
// than <n> fields" past kMaxAnswerValues fields in all), "Parse file size" and "Parse file date".
Result<std::vector<ListedObject>> ParseUpyunListing(std::string_view body,
                                                    const std::string& directory,
                                                    std::string_view nameFilter);

// `endpoint` is the API's base address with scheme ("https://v0.api.upyun.com").
std::unique_ptr<Bucket> OpenUpyunBucket(const std::string& endpoint, const std::string& bucket,
                                        Authorizer auth);

}  // namespace korvel::sync::storage
