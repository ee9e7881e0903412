/*
 * Names, guards and cleans a per-user directory of downloaded files. AXCloudCacheDir derives the
 * directory from the setting and the user, EnsureCacheDir has to succeed before anything in it is
 * written or deleted, and TempPath ends each name in a nanosecond stamp. DoClear parses that stamp
 * to decide what to remove, so the name format and the parser must change together.
 */
#include "axcloud/file_cache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "axcloud/file_check.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "common/sysroot.h"

namespace korvel::axcloud {

namespace {

std::string LastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string GetSysUID() {
  const char* user = std::getenv("USER");
  if (user == nullptr) return {};
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown user is reported as return value 0 with `found` null, so both have to be tested.
  if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return user;
  }
  return std::to_string(found->pw_uid);
}

std::string AXCloudCacheDir(const std::string& cacheDirSetting) {
  const std::string base =
      cacheDirSetting.starts_with('/') ? SysPath(cacheDirSetting) : cacheDirSetting;
  return base + "-" + GetSysUID();
}

Status EnsureCacheDir(const std::string& cacheDir, uid_t owner) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails the S_ISDIR test below even when it
  // points to a directory.
  if (::lstat(cacheDir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("stat", cacheDir, errno));
    const auto slash = cacheDir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto made = MakeDir(cacheDir.substr(0, slash)); !made) return made;
    }
    // EEXIST: made a moment ago by someone else, judged below like any existing entry.
    if (::mkdir(cacheDir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", cacheDir, errno));
    }
    // Looked up again so that a directory just made goes through the same type and owner checks as
    // an old one.
    if (::lstat(cacheDir.c_str(), &st) != 0) return Fail(SysError("stat", cacheDir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(cacheDir + ": not a directory (a symbolic link or another kind of file)");
  }
  if (st.st_uid != owner) {
    return Fail(cacheDir + ": owned by user " + std::to_string(st.st_uid) + ", not by " +
                std::to_string(owner));
  }
  return {};
}

std::string TempPath(const std::string& cacheDir, const std::string& openId,
                     const std::string& binPath, const std::string& key, std::int64_t stampNs) {
  // For binPath "/usr/bin/foo", key "a/b.txt" and stamp 17 the tail is
  // "foo_MD5(binPath)/MD5(key)_b.txt.17". The hashes cover the full strings, so the keys "a/b.txt"
  // and "c/b.txt" stay apart.
  return fmt::format("{}/{}/{}_{}/{}_{}.{}", cacheDir, openId, LastElement(binPath),
                     Md5Hex(binPath), Md5Hex(key), LastElement(key), stampNs);
}

void DoClear(const std::string& cacheDir, std::int64_t clearCycleHours,
             std::chrono::system_clock::time_point now) {
  if (auto ready = EnsureCacheDir(cacheDir, ::geteuid()); !ready) {
    KLOG_ERROR("cache directory error:[{}]", ready.error().Text());
    return;
  }
  // Paths are collected first and removed after the walk, because it is unspecified what a
  // directory iterator sees of entries deleted while it runs.
  std::vector<std::string> files;
  std::error_code ec;
  // Not following links: a link planted in the cache must not lead the clean-up elsewhere.
  for (auto it = std::filesystem::recursive_directory_iterator(cacheDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec)) files.push_back(it->path().string());
    // The loop stops on a set `ec`, so a failed type query on one entry is cleared here to let the
    // walk go on.
    ec.clear();
  }
  if (ec) {
    KLOG_ERROR("find clear file error:[{}] ", SysError("walk", cacheDir, ec.value()).Text());
    return;
  }
  KLOG_DEBUG("clear get cache files:[{}]", fmt::join(files, " "));
  // With a cycle of 24 and `now` at hour 100 the cut-off is hour 76, in nanoseconds; a stamp equal
  // to it is removed too.
  const std::int64_t cutOff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  (now - std::chrono::hours(clearCycleHours)).time_since_epoch())
                                  .count();
  for (const std::string& file : files) {
    // The last dot may sit in a directory name: "/c/x.1/file" gives "1/file", where parsing stops
    // at the slash and the file is kept.
    const auto dot = file.rfind('.');
    if (dot == std::string::npos) continue;
    std::int64_t stamp = 0;
    const char* begin = file.data() + dot + 1;
    const char* end = file.data() + file.size();
    const auto [last, err] = std::from_chars(begin, end, stamp);
    if (err != std::errc() || last != end || begin == end) continue;
    if (stamp > cutOff) continue;
    if (std::filesystem::remove(file, ec); ec) {
      KLOG_ERROR("file:[{}] clear error:[{}]", file, SysError("remove", file, ec.value()).Text());
      ec.clear();
    }
  }
  KLOG_DEBUG("do clear end ...");
}

}  // namespace korvel::axcloud
