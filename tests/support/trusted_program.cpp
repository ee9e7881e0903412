/*
 * Serialises tests through an exclusive lock on one file in /tmp, and under it installs program
 * copies that are taken away again with their directories.
 */
#include "support/trusted_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

namespace korvel::test {

namespace fs = std::filesystem;

TrustedPathsLock::TrustedPathsLock()
    : fd_(open("/tmp/korvel-test-trusted-paths.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

TrustedPathsLock::~TrustedPathsLock() {
  if (fd_ >= 0) close(fd_);
}

TrustedProgram::TrustedProgram(const TrustedPathsLock&, fs::path path, const fs::path& program)
    : path_(std::move(path)) {
  if (fs::exists(path_)) return;
  // Walks upwards to the first existing directory, noting the missing ones before they are
  // created.
  for (fs::path dir = path_.parent_path(); !fs::exists(dir); dir = dir.parent_path()) {
    made_.push_back(dir);
  }
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (!ec) fs::copy_file(program, path_, ec);
  installed_ = !ec;
  if (installed_) fs::permissions(path_, fs::perms(0755), ec);
}

TrustedProgram::~TrustedProgram() {
  std::error_code ec;
  if (installed_) fs::remove(path_, ec);
  // Deepest first, since remove deletes a directory only when it is empty.
  for (const fs::path& dir : made_) fs::remove(dir, ec);
}

}  // namespace korvel::test
