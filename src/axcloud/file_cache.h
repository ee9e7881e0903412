// The per-user cache of downloaded application files: its directory, the names downloads get
// there, and the clean-up that removes them by the age written into their names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace korvel::axcloud {

// The numeric user ID of USER from the user database; when USER is not a known user, the value
// of USER itself (empty when unset).
std::string GetSysUID();

// `cacheDirSetting` (axcloud.CacheDir; an absolute value resolves below KORVEL_SYSROOT), "-" and
// GetSysUID(), the user looked up anew on every call.
std::string AXCloudCacheDir(const std::string& cacheDirSetting);

// <cacheDir>/<openId>/<B>_<MD5(binPath)>/<MD5(key)>_<K>.<stamp>, where B and K are the last path
// elements of `binPath` and `key` and `stamp` the time in nanoseconds since the epoch: two
// downloads of one key never share a name, and the clean-up reads the age from the stamp.
std::string TempPath(const std::string& cacheDir, const std::string& openId,
                     const std::string& binPath, const std::string& key, std::int64_t stampNs);

// Removes every file below `cacheDir` whose name ends in "." and a stamp at most `now` less
// `clearCycleHours`; files without a numeric stamp and directories stay. The directory is created
// when missing.
void DoClear(const std::string& cacheDir, std::int64_t clearCycleHours,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace korvel::axcloud
