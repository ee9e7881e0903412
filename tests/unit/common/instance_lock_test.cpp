/*
 * Exercises the lock across a process boundary: the test process takes it, and a forked child
 * tries the same path and reports the outcome through its exit status. Whether the file exists,
 * its mode and the way its path is chosen are checked as well.
 */
#include "common/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace korvel {
namespace {

// What a second process gets: 0 locked, 1 held elsewhere, 2 error.
int TryInChild(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    InstanceLock lock(path);
    auto got = lock.TryLock();
    // _Exit skips the lock's destructor and gtest's exit handlers, so the child ends with just
    // this status.
    std::_Exit(!got ? 2 : (*got ? 0 : 1));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLockTest, OneHolderAtATimeAndReleaseRemovesTheFile) {
  test::TempDir dir;
  const std::string path = (dir.Path() / "app.lock").string();
  {
    InstanceLock lock(path);
    ASSERT_EQ(lock.TryLock(), true);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TryInChild(path), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(TryInChild(path), 0);

  // A file left behind holds no lock.
  dir.Write("app.lock", "");
  EXPECT_EQ(TryInChild(path), 0);

  InstanceLock nowhere((dir.Path() / "missing" / "app.lock").string());
  EXPECT_FALSE(nowhere.TryLock().has_value());
}

TEST(InstanceLockTest, PathFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  setenv("TMPDIR", "/some/dir", 1);
  EXPECT_EQ(InstanceLock::PathFor("name-7"), "/some/dir/name-7.lock");
  // An empty TMPDIR counts as unset, so the path falls back to /tmp.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(InstanceLock::PathFor("name-7"), "/tmp/name-7.lock");
  unsetenv("TMPDIR");
  EXPECT_EQ(InstanceLock::PathFor("name-7"), "/tmp/name-7.lock");
  if (saved) setenv("TMPDIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace korvel
