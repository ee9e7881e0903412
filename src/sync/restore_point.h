// The document a settings owner had before a pass wrote the cloud's over it, one per module and
// user, kept in the keyring (it can hold network secrets) with the time it was kept, so that the
// user can take a pass back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "keyring/keyring.h"

namespace korvel::sync {

struct RestorePoint {
  std::string document;
  std::int64_t time = 0;  // Unix seconds
};

// Keyring service "korvelid-sync-daemon-restore-<module>", user as the local cache's.
std::string RestorePointService(const std::string& module);

// The stored text: {"time":..,"document":<Base64>}; fails on anything else.
Result<RestorePoint> DecodeRestorePoint(std::string_view text);
std::string EncodeRestorePoint(const RestorePoint& point);

// Reads and writes the keyring; blocking. Loading fails with the keyring's not-found error when
// the module has none.
Result<RestorePoint> LoadRestorePoint(const std::string& module, std::int64_t userID,
                                      const keyring::Access& keyring = {});
Status SaveRestorePoint(const std::string& module, std::int64_t userID, const RestorePoint& point,
                        const keyring::Access& keyring = {});

}  // namespace korvel::sync
