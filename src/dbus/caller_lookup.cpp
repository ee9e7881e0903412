/*
 * Turns a bus name into an executable path in two steps: the bus daemon supplies the process id,
 * then that process's entries under /proc are read. GetDbusSender drives both steps and logs a
 * failure of either before returning it. An unreadable exe link alone is not a failure and gives
 * an empty string.
 */
#include "dbus/caller_lookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/log.h"

namespace korvel::dbus {

namespace {

// The process's own entries, read where the kernel has them: /proc is deliberately not looked
// up below a system root, since the process is a real one.
Result<std::string> ExePath(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  const std::string cmdline = dir + "cmdline";
  const int fd = open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + cmdline + ": " + std::strerror(errno));
  char byte;
  // One byte is enough to learn whether the file can be read. An empty cmdline gives 0 here and
  // passes, since only a negative result fails.
  const ssize_t got = read(fd, &byte, 1);
  // Saved first, because close may overwrite errno.
  const int readErrno = errno;
  close(fd);
  if (got < 0) return Fail("read " + cmdline + ": " + std::strerror(readErrno));

  std::error_code ec;
  for (const char* link : {"cwd", "root"}) {
    (void)std::filesystem::read_symlink(dir + link, ec);
    if (ec) return Fail("readlink " + dir + link + ": " + ec.message());
  }
  const auto exe = std::filesystem::read_symlink(dir + "exe", ec);
  if (ec) return std::string();
  return exe.string();
}

}  // namespace

Result<std::uint32_t> GetConnPID(const Connection& conn, const std::string& name) {
  return conn.CallTyped<std::uint32_t>(BusDaemon(), "GetConnectionUnixProcessID", name);
}

Result<std::string> GetDbusSender(const std::string& name, const Connection& conn) {
  if (!conn) {
    KLOG_ERROR("CheckSender input param error.");
    return Fail("input param error");
  }
  auto pid = GetConnPID(conn, name);
  if (!pid) {
    KLOG_ERROR("CheckSender get pid error:[{}]", pid.error().Text());
    return std::unexpected(pid.error());
  }
  auto exe = ExePath(*pid);
  if (!exe) {
    KLOG_ERROR("CheckSender get exe path error:[{}]", exe.error().Text());
    return exe;
  }
  return exe;
}

}  // namespace korvel::dbus
