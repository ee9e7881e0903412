/*
 * Looks for a text that identifies the machine, first in the firmware record and then in the
 * machine id file, and separately asks the kernel for the host name.
 */
#include "helper/system_serial.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.h"
#include "common/sysroot.h"
#include "hardware/dmi.h"
#include "hardware/file_text.h"

namespace korvel::helper {

Result<std::string> SystemSerial() {
  if (auto dmi = hardware::GetDMI()) {
    const std::string_view serial = TrimSpace(dmi->ProductSerial);
    if (!serial.empty()) return std::string(serial);
  }
  auto machineId = hardware::ReadFileContent(SysPath("/etc/machine-id"));
  if (!machineId) return Fail(machineId.error().Wrap("no system serial number"));
  const std::string_view id = TrimSpace(*machineId);
  if (id.empty()) return Fail("no system serial number: /etc/machine-id is empty");
  return std::string(id);
}

Result<std::string> KernelHostname() {
  // Zeroed and one byte longer than gethostname may fill, so even a name cut to fit ends in a
  // null.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return Fail(SysError("gethostname", "", errno));
  return std::string(name);
}

}  // namespace korvel::helper
