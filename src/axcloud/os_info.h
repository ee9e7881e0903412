// The description of the operating system that the white-list request carries.
#pragma once

#include <string>

#include "common/error.h"

namespace korvel::axcloud {

struct OsInfo {
  std::string OsName{};     // os_name
  std::string OsEdition{};  // os_edition
  std::string OsVerion{};   // os_version
};

// The os-version file: /etc/os-version through SysPath.
std::string OsVersionPath();

// Reads the INI file at `path`: OsName "qov", OsEdition Version.EditionName, OsVerion
// Version.MajorVersion "." Version.MinorVersion. Fails when the file cannot be read or parsed.
Result<OsInfo> ReadOsInfo(const std::string& path);

// ReadOsInfo of OsVersionPath().
Result<OsInfo> FetchOsInfo();

}  // namespace korvel::axcloud
