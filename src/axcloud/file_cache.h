// The per-user cache of downloaded application files: its directory, the names downloads get
// there, and the clean-up that removes them by the age written into their names.
#pragma once

#include <sys/types.h>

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

// Makes `cacheDir` ready for the user `owner`. The installed cache directories share a parent
// that every user may write into (sticky, so nobody removes or renames another's entry), so the
// directory is trusted only when it is the user's own: a missing one is made with mode 0700
// (missing parents 0755), an existing one must be a real directory, not a symbolic link, owned by
// `owner`. Fails otherwise.
Status EnsureCacheDir(const std::string& cacheDir, uid_t owner);

// <cacheDir>/<openId>/<B>_<MD5(binPath)>/<MD5(key)>_<K>.<stamp>, where B and K are the last path
// elements of `binPath` and `key` and `stamp` the time in nanoseconds since the epoch: two
// downloads of one key never share a name, and the clean-up reads the age from the stamp.
std::string TempPath(const std::string& cacheDir, const std::string& openId,
                     const std::string& binPath, const std::string& key, std::int64_t stampNs);

// Removes every file below `cacheDir` whose name ends in "." and a stamp at most `now` less
// `clearCycleHours`; files without a numeric stamp and directories stay. The directory is made
// ready with EnsureCacheDir for this process's user first; when it is not the user's own, the
// failure is logged and nothing is removed.
void DoClear(const std::string& cacheDir, std::int64_t clearCycleHours,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace korvel::axcloud
