// Programs installed at the fixed paths that the services trust by executable (the control
// centre, the greeter, the lock screen, ...). Those paths are shared by every test process, so a
// test that installs there holds a TrustedPathsLock for its whole run: tests running in parallel
// take turns, and what a test finds at those paths is what it installed itself.
#pragma once

#include <filesystem>
#include <vector>

namespace korvel::test {

class TrustedPathsLock {
 public:
  // Waits until no other test process holds it.
  TrustedPathsLock();
  ~TrustedPathsLock();
  TrustedPathsLock(const TrustedPathsLock&) = delete;
  TrustedPathsLock& operator=(const TrustedPathsLock&) = delete;

 private:
  int fd_;
};

// A real bus client at `path`: a copy of `program` (dbus-send unless named), removed afterwards
// together with the directories the copy needed. A path that already holds something (a real
// installation) is left alone and nothing is installed.
class TrustedProgram {
 public:
  TrustedProgram(const TrustedPathsLock& held, std::filesystem::path path,
                 const std::filesystem::path& program = "/usr/bin/dbus-send");
  ~TrustedProgram();
  TrustedProgram(const TrustedProgram&) = delete;
  TrustedProgram& operator=(const TrustedProgram&) = delete;

  bool Installed() const { return installed_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::vector<std::filesystem::path> made_;  // directories made for it, deepest first
  bool installed_ = false;
};

}  // namespace korvel::test
