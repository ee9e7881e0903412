// The application-cloud server's side of application files: pre-signed access addresses, the
// files' metadata, the user's space and emptying the store. Every request carries the
// application-cloud token; `server` is the application-cloud server address.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvel::axcloud {

// The storage type of Aliyun OSS, the only one the addresses may be for.
inline constexpr int kUssAliOSS = 4;

struct ACLResponse {
  int Uss = 0;          // uss
  std::string SignURL;  // acl.sign_url
};

struct MetaData {
  std::string UUID;     // id
  std::string AppID;    // appid
  std::string Key;      // key, left out when empty
  std::string SvcAddr;  // svc_addr, left out when empty
  std::string Bucket;   // bucket, left out when empty
  std::string Md5;      // md5
  std::int64_t Size = 0;
  int UssType = 0;         // uss
  bool Encrypted = false;  // encrypted, left out when false

  nlohmann::ordered_json ToJson() const;
  // Absent or null members stay empty; a member of another type is an error.
  static Result<MetaData> FromJson(const nlohmann::json& json);
};

struct AppSpaceUsageItem {
  std::string Path;  // bin_path
  std::int64_t Size = 0;
};

struct UserSpaceUsage {
  std::string UID;                          // userid
  std::int64_t TotalSz = 0;                 // total_size
  std::vector<AppSpaceUsageItem> AppUseLs;  // use_list
};

// GET <API>/app/acl: the address for one object and operation ("put" with the file's MD5, "get"
// with an empty one).
Result<ACLResponse> FetchACLFromSvc(const std::string& server, const std::string& token,
                                    const std::string& binPath, const std::string& key,
                                    const std::string& method, const std::string& md5);

// PUT <API>/app/meta: records the uploaded file; the server's object is passed on unchanged.
Result<nlohmann::json> NoteMetaData(const std::string& server, const std::string& token,
                                    const std::string& binPath, const std::string& key);

// GET <API>/app/meta.
Result<MetaData> GetMetadata(const std::string& server, const std::string& token,
                             const std::string& binPath, const std::string& key);

// DELETE <API>/app/meta: the server's string.
Result<std::string> DeleteMetaData(const std::string& server, const std::string& token,
                                   const std::string& binPath, const std::string& key);

// GET <API>/user/space/usage.
Result<UserSpaceUsage> GetSpaceUsage(const std::string& server, const std::string& token);

// DELETE <server>/api/v1/yun/empty; the answer's data is not looked at.
Status EmptyYunStorage(const std::string& server, const std::string& token);

}  // namespace korvel::axcloud
