/*
 * Writes, moves and reads files with plain system calls. WriteFileAtomic and CopyAcross share
 * TempFile: Open creates a file in the target's directory, WriteAll fills it, and Commit gives it
 * its mode, syncs it and renames it over the target. Returning before Commit leaves the clean-up
 * to the destructor. MoveFile turns to CopyAcross only when a rename cannot cross file systems.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/sys_error.h"

namespace korvel {

namespace {

// "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write may accept less than it was offered: if it takes 6 of 10 bytes, the remaining 4 go out on
// the next pass. An interrupted call wrote nothing and is simply repeated.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A temporary file beside its target; removed unless committed.
class TempFile {
 public:
  explicit TempFile(const std::string& target) : target_(target) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    // The name is empty until Open succeeds and again after a successful rename, so only an
    // uncommitted file is removed.
    if (!name_.empty()) unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status Open() {
    // A short hidden name, so that a target name near the length limit still gets one.
    std::string name = DirectoryOf(target_) + "/.korvel-tmp-XXXXXX";
    // mkostemp replaces the X characters in place, so `name` holds the real path only after the
    // call.
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return Fail(SysError("create temporary file for", target_, errno));
    name_ = std::move(name);
    return {};
  }

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Sets the mode, flushes, and renames over the target.
  Status Commit(mode_t mode) {
    if (fchmod(fd_, mode) != 0) return Fail(SysError("chmod", name_, errno));
    // Must precede the rename; otherwise a crash could leave the target's name on a file whose
    // content never reached the disk.
    if (fsync(fd_) != 0) return Fail(SysError("sync", name_, errno));
    // Ownership is given up before closing, because a descriptor must not be closed twice even
    // when close reports an error: its number may already belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) return Fail(SysError("close", name_, errno));
    if (rename(name_.c_str(), target_.c_str()) != 0) {
      return Fail(SysError("rename " + name_ + " to", target_, errno));
    }
    // The temporary name no longer exists; clearing it keeps the destructor from unlinking that
    // path.
    name_.clear();
    // Makes the rename itself durable; file systems that cannot sync a directory lose nothing
    // that the rename has not already made consistent.
    const int dir = open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return {};
  }

 private:
  std::string target_;
  std::string name_;
  int fd_ = -1;
};

Status CopyAcross(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(SysError("open", from, errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{in};
  struct stat st {};
  // Asks the open descriptor, not the path, so type and mode belong to the very file being copied.
  if (fstat(in, &st) != 0) return Fail(SysError("stat", from, errno));
  if (!S_ISREG(st.st_mode)) return Fail("move " + from + " to " + to + ": not a regular file");

  TempFile temp(to);
  if (auto opened = temp.Open(); !opened) return opened;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", from, errno));
    }
    if (n == 0) break;
    if (auto written =
            WriteAll(temp.Fd(), {buffer.data(), static_cast<std::size_t>(n)}, temp.Name());
        !written) {
      return written;
    }
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  if (auto committed = temp.Commit(st.st_mode & 07777); !committed) return committed;
  // Comes last, so a failure in any earlier step leaves the source in place. If this step itself
  // fails, both files exist and the caller gets an error.
  if (unlink(from.c_str()) != 0) return Fail(SysError("remove", from, errno));
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  TempFile temp(path);
  if (auto opened = temp.Open(); !opened) return opened;
  if (auto written = WriteAll(temp.Fd(), content, temp.Name()); !written) return written;
  return temp.Commit(mode);
}

Status MoveFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return Fail(SysError("rename " + from + " to", to, errno));
  return CopyAcross(from, to);
}

Result<std::string> ReadFileAll(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason for the failed read is saved first.
      const int readErrno = errno;
      close(fd);
      return Fail(SysError("read", path, readErrno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(SysError("stat", path, errno));
  const std::string parent = DirectoryOf(path);
  // Parents are made from the top down: for "/a/b/c" with only "/a" present, the calls descend to
  // "/a", return at once, then create "/a/b" and finally "/a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // Someone else made it in the meantime.
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, errno));
  }
  // mkdir filters the mode through the umask, so 0777 under umask 022 would end as 0755; chmod
  // restores the requested bits.
  if (chmod(path.c_str(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

}  // namespace korvel
