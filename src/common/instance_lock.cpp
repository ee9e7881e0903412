/*
 * Takes a whole-file write lock through fcntl and keeps the descriptor open for as long as the
 * lock is held. fd_ tells the state: -1 means not held, and TryLock sets it only once the lock is
 * granted, so Release, also run by the destructor, does nothing without a lock.
 */
#include "common/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace korvel {

namespace {
std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}
}  // namespace

std::string InstanceLock::PathFor(const std::string& lockName) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the name "app" then gives "/tmp/app.lock".
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  return dir + "/" + lockName + ".lock";
}

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() { Release(); }

Result<bool> InstanceLock::TryLock() {
  // Record locks belong to the process and go when it closes any descriptor of the file, so a held
  // lock is answered without opening the file again.
  if (fd_ >= 0) return true;
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoText("open", path_, errno));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    // POSIX allows either value for a lock held by another process.
    if (err == EAGAIN || err == EACCES) return false;
    return Fail(ErrnoText("lock", path_, err));
  }
  fd_ = fd;
  return true;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  std::string failure;
  struct flock unlock {};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  if (fcntl(fd_, F_SETLK, &unlock) != 0) failure = ErrnoText("unlock", path_, errno);
  if (close(fd_) != 0 && failure.empty()) failure = ErrnoText("close", path_, errno);
  fd_ = -1;
  if (unlink(path_.c_str()) != 0 && failure.empty()) failure = ErrnoText("remove", path_, errno);
  if (!failure.empty()) KLOG_WARN("failed to lock lockName : {}", failure);
}

}  // namespace korvel
