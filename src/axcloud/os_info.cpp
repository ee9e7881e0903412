#include "axcloud/os_info.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/sys_error.h"
#include "common/sysroot.h"

namespace korvel::axcloud {

namespace {

struct VersionKeys {
  std::string edition;
  std::string major;
  std::string minor;
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  if (std::string_view(section) != "Version") return 1;
  auto& keys = *static_cast<VersionKeys*>(user);
  const std::string_view key(name);
  if (key == "EditionName") {
    keys.edition = value;
  } else if (key == "MajorVersion") {
    keys.major = value;
  } else if (key == "MinorVersion") {
    keys.minor = value;
  }
  return 1;
}

}  // namespace

std::string OsVersionPath() { return SysPath("/etc/os-version"); }

Result<OsInfo> ReadOsInfo(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return Fail(SysError("open", path, errno));
  VersionKeys keys;
  if (const int line = ini_parse_file(file.get(), &OnEntry, &keys); line != 0) {
    return Fail(path + ": unreadable at line " + std::to_string(line));
  }
  return OsInfo{
      .OsName = "qov", .OsEdition = keys.edition, .OsVerion = keys.major + "." + keys.minor};
}

Result<OsInfo> FetchOsInfo() { return ReadOsInfo(OsVersionPath()); }

}  // namespace korvel::axcloud
