// A machine for korvel-sync-helper to describe, below a system root of its own: the settings
// file, the firmware identity, host name and OS version, and lsblk, lspci and lsusb that are not
// there (first in PATH, ending at once), so that the helper starts quickly and always derives
// the same identifier.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace korvel::test {

class HelperMachine {
 public:
  HelperMachine();

  std::filesystem::path Root() const { return dir_.Path() / "root"; }
  // Writes /etc/hostname (the text as it stands, line feeds included).
  void SetHostname(const std::string& text) const;
  // KORVEL_SYSROOT, PATH and the account server address for the helper's environment.
  std::map<std::string, std::string> Env(const std::string& accountServer) const;

 private:
  TempDir dir_;
};

// The built korvel-sync-helper.
std::filesystem::path HelperProgram();

}  // namespace korvel::test
