/*
 * Picks three values out of the "Version" section of an INI file and joins two of them into the
 * version text.
 */
#include "axcloud/os_info.h"

#include "common/ini_file.h"
#include "common/sysroot.h"

namespace korvel::axcloud {

std::string OsVersionPath() { return SysPath("/etc/os-version"); }

Result<OsInfo> ReadOsInfo(const std::string& path) {
  std::string edition, major, minor;
  // Other sections and keys are skipped, and a repeated key keeps its last value. Missing keys are
  // no error: "20" and "1" give "20.1", while neither gives ".".
  auto st = ParseIniFile(path, [&](const IniEntry& entry) {
    if (entry.section != "Version") return;
    if (entry.key == "EditionName") {
      edition = entry.value;
    } else if (entry.key == "MajorVersion") {
      major = entry.value;
    } else if (entry.key == "MinorVersion") {
      minor = entry.value;
    }
  });
  if (!st) return Fail(st.error());
  return OsInfo{.OsName = "qov", .OsEdition = edition, .OsVerion = major + "." + minor};
}

Result<OsInfo> FetchOsInfo() { return ReadOsInfo(OsVersionPath()); }

}  // namespace korvel::axcloud
