/*
 * Lays out a small system root and a directory of stub tools in a temporary directory, then hands
 * out the environment that points a helper at them. The constructor writes everything up front.
 * The host name can be replaced later, even on a const object, since only a file changes.
 */
#include "support/helper_machine.h"

#include <fstream>
#include <iterator>

namespace korvel::test {

namespace fs = std::filesystem;

HelperMachine::HelperMachine() {
  std::ifstream settings(fs::path(KORVEL_SOURCE_DIR) / "data" / "settings.ini");
  dir_.Write("root/usr/share/korvel-korvelid-daemon/settings/settings.ini",
             std::string(std::istreambuf_iterator<char>(settings), {}));
  const std::map<std::string, std::string> dmi = {
      {"product_name", "Desk 5"},       {"product_family", "Desks"},
      {"product_serial", "SN-4711"},    {"product_uuid", "4c4c4544-0000-1000-8000-000000000001"},
      {"bios_vendor", "Firmware Inc."}, {"board_name", "Board"}};
  // The line feed matches how sysfs ends such values.
  for (const auto& [file, value] : dmi) dir_.Write("root/sys/class/dmi/id/" + file, value + "\n");
  dir_.Write("root/etc/korvel-version", "[Release]\nVersion=6.0\nType=Desktop\n");
  SetHostname("helper-test\n");
  for (const char* tool : {"lsblk", "lspci", "lsusb"}) {
    // 127 is the status a shell gives for a command it cannot find.
    const auto script = dir_.Write(std::string("bin/") + tool, "#!/bin/sh\nexit 127\n");
    // The script needs its execute bit to be run through PATH.
    fs::permissions(script, fs::perms::owner_all);
  }
}

void HelperMachine::SetHostname(const std::string& text) const {
  dir_.Write("root/etc/hostname", text);
}

std::map<std::string, std::string> HelperMachine::Env(const std::string& accountServer) const {
  return {{"KORVEL_SYSROOT", Root().string()},
          {"PATH", (dir_.Path() / "bin").string() + ":/usr/bin:/bin"},
          {"KORVELID_OAUTH_URI", accountServer}};
}

fs::path HelperProgram() { return BuildDir() / "bin" / "korvel-sync-helper"; }

}  // namespace korvel::test
