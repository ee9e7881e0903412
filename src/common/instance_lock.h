// A single-instance lock: an exclusive POSIX record lock on a file. The kernel drops the lock
// with the process, so a file left by an ended process never blocks the next start.
#pragma once

#include <string>

#include "common/error.h"

namespace korvel {

class InstanceLock {
 public:
  // The lock file of `lockName`: "<TMPDIR or /tmp>/<lockName>.lock".
  static std::string PathFor(const std::string& lockName);

  explicit InstanceLock(std::string path);
  // Releases the lock if it is held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Opens (creating it with mode 0600) and write-locks the whole file without waiting: true when
  // this process holds the lock now, false when another process holds it, an error when the file
  // cannot be opened or locked otherwise.
  Result<bool> TryLock();
  // Unlocks, closes and deletes the file; a failure is logged as a warning.
  void Release();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace korvel
