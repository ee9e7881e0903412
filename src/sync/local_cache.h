// The last synchronised state of one module on this machine, kept in the keyring (it can hold
// network secrets): the cloud version it corresponds to and the document's bytes.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace korvel::sync {

struct LocalCache {
  std::string version;
  std::string data;  // the module's JSON document; Base64 in the stored text
};

// Keyring service "korvelid-sync-daemon-<module>", user "korvelid-sync-daemon-<user id>".
std::string LocalCacheService(const std::string& module);
std::string LocalCacheUser(std::int64_t userID);

// The stored text: {"version":..,"data":<Base64>}; fails on anything else.
Result<LocalCache> DecodeLocalCache(std::string_view text);
std::string EncodeLocalCache(const LocalCache& cache);

// Reads and writes the keyring; blocking.
Result<LocalCache> LoadLocalCache(const std::string& module, std::int64_t userID);
Status SaveLocalCache(const std::string& module, std::int64_t userID, const LocalCache& cache);

}  // namespace korvel::sync
