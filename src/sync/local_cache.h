// The last synchronised state of one module on this machine, kept in the keyring (it can hold
// network secrets): the cloud version it corresponds to and the document's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "keyring/keyring.h"
#include "sync/ancestry.h"

namespace korvel::sync {

struct LocalCache {
  std::string version;
  std::string data;  // the module's JSON document; Base64 in the stored text
  // What `version` was made from, itself first; empty when not known (caches of earlier
  // releases).
  Ancestry ancestry{};
  // `data` is not `version`'s document but what this machine had when it uploaded that version,
  // which the owner did not take because the user changed it meanwhile: the base that change
  // merges against.
  bool localBase = false;
  // The MD5 (hexadecimal) of `version`'s object as this machine uploaded or read it: another
  // upload given the same stamp would have written another object under that name.
  std::string contentMD5{};
};

// Keyring service "korvelid-sync-daemon-<module>", user "korvelid-sync-daemon-<user id>".
std::string LocalCacheService(const std::string& module);
std::string LocalCacheUser(std::int64_t userID);

// The stored text: {"version":..,"data":<Base64>,"ancestry":[..],"local_base":true,
// "content_md5":..} (the last three only when known or true); fails on anything else.
Result<LocalCache> DecodeLocalCache(std::string_view text);
std::string EncodeLocalCache(const LocalCache& cache);

// Reads and writes the keyring; blocking. Loading gives nullopt when the keyring holds no cache
// for the module, or holds a text that is not one (logged); any other failure of the keyring
// (locked, timed out, gone) is an error, never taken for a missing cache.
Result<std::optional<LocalCache>> LoadLocalCache(const std::string& module, std::int64_t userID,
                                                 const keyring::Access& keyring = {});
Status SaveLocalCache(const std::string& module, std::int64_t userID, const LocalCache& cache,
                      const keyring::Access& keyring = {});

}  // namespace korvel::sync
