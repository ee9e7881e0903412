/*
 * Judges paths by their stat result and creates missing directories. StatPath hands the raw errno
 * back next to the error, because MakeDir and CheckWriteFile must tell a missing path, which they
 * answer by creating directories, from other failures. CheckWriteFile reduces its failures to
 * ErrFileOpt or ErrPathNotFile.
 */
#include "axcloud/file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/numbered_errors.h"
#include "common/sys_error.h"

namespace korvel::axcloud {

namespace {

Result<struct stat> StatPath(const std::string& path, int& err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    err = errno;
    return Fail(SysError("stat", path, err));
  }
  err = 0;
  return st;
}

}  // namespace

Result<PathCheck> FullPathCheck(const std::string& path) {
  int err = 0;
  auto st = StatPath(path, err);
  if (!st) return Fail(st.error());
  const mode_t mode = st->st_mode;
  // One matching class is enough: mode 0620 passes when the file's group is the process's group,
  // whoever owns the file. The real IDs are compared, not the effective ones.
  const bool writable = (mode & S_IWOTH) != 0 ||
                        ((mode & S_IWGRP) != 0 && st->st_gid == getgid()) ||
                        ((mode & S_IWUSR) != 0 && st->st_uid == getuid());
  return PathCheck{.isDir = S_ISDIR(mode), .writable = writable};
}

Status MakeDir(const std::string& path) {
  int err = 0;
  // Only ENOENT goes on to create; another stat failure, such as EACCES on a parent, is returned.
  if (auto st = StatPath(path, err); st || err != ENOENT) {
    if (st) return {};
    return Fail(st.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    const Error failure = SysError("mkdir", path, ec.value());
    KLOG_ERROR("path mkdir error:[{}] ", failure.Text());
    return Fail(failure);
  }
  return {};
}

Status CheckWriteFile(const std::string& path) {
  int err = 0;
  if (auto st = StatPath(path, err); !st) {
    if (err == ENOENT) {
      // For "/a/b/c.txt" the directory "/a/b" is made; the file itself is left to the later write.
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) return Fail(ErrFileOpt);
      // "/name" has the root as its parent.
      if (auto made = MakeDir(slash == 0 ? "/" : path.substr(0, slash)); !made) {
        return Fail(ErrFileOpt);
      }
      return {};
    }
    KLOG_ERROR("CheckWriteFile stat error:[{}]", st.error().Text());
    return Fail(ErrFileOpt);
  }
  auto check = FullPathCheck(path);
  if (!check) return Fail(ErrFileOpt);
  if (check->writable) return {};
  return Fail(check->isDir ? ErrPathNotFile : ErrFileOpt);
}

}  // namespace korvel::axcloud
