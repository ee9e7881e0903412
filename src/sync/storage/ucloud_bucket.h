// The UCloud bucket driver: objects at <scheme>://<bucket>.<host>/<name>, every request signed by
// the Authorizer it was opened with, failures described by a JSON {"RetCode","ErrMsg"} body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sync/storage/bucket.h"

namespace korvel::sync::storage {

// Reads a listing answer {"NextMarker", "DataSet":[{"FileName","Size","ModifyTime"}]} (member
// names in any letter case), of at most kMaxAnswerValues values; errors are wrapped with
// "Parse list".
Result<ListPage> ParseUcloudListing(std::string_view body);
// The error text of a failed answer, "<RetCode>: <ErrMsg>"; errors wrapped "Parse RespError".
Result<std::string> ParseUcloudError(std::string_view body);

// `endpoint` is the file service's base address, "https://cn-bj.ufileos.com"; the bucket's
// requests go to https://<bucket>.cn-bj.ufileos.com.
std::unique_ptr<Bucket> OpenUcloudBucket(const std::string& endpoint, const std::string& bucket,
                                         Authorizer auth);

}  // namespace korvel::sync::storage
