/*
 * Lists the machine's batteries from the kernel's power-supply directory in sysfs. GetBatteryList
 * picks the entries whose type is "Battery", and ReadBattery fills one record from the KEY=VALUE
 * lines of the entry's uevent file. Keys it does not know are ignored, and fields without a line
 * keep their defaults.
 */
#include "hardware/battery.h"

#include "common/sysroot.h"
#include "hardware/file_text.h"

namespace korvel::hardware {

namespace {

Result<Battery> ReadBattery(const std::string& dir) {
  const auto uevent = ReadFileContent(dir + "/uevent");
  if (!uevent) return Fail(uevent.error());
  Battery battery;
  for (const std::string_view line : SplitLines(*uevent)) {
    // Only KEY=VALUE lines with exactly one "=".
    const auto parts = SplitFirst(line, "=");
    // "A=B=C" splits into "A" and "B=C"; the second "=" makes the line be skipped.
    if (!parts || parts->second.find('=') != std::string_view::npos) continue;
    const auto [key, value] = *parts;
    if (key == "POWER_SUPPLY_NAME") {
      battery.Name = value;
    } else if (key == "POWER_SUPPLY_MODEL_NAME") {
      battery.Model = value;
    } else if (key == "POWER_SUPPLY_MANUFACTURER") {
      battery.Manufacturer = value;
    } else if (key == "POWER_SUPPLY_SERIAL_NUMBER") {
      battery.Serial = value;
    } else if (key == "POWER_SUPPLY_TECHNOLOGY") {
      battery.Technology = value;
    } else if (key == "POWER_SUPPLY_CHARGE_FULL_DESIGN") {
      // Text that does not parse as a number counts as 0 instead of failing the battery.
      battery.CapacityDesign = ParseDecimal(value).value_or(0);
    } else if (key == "POWER_SUPPLY_CHARGE_NOW") {
      battery.CapacityNow = ParseDecimal(value).value_or(0);
    }
  }
  return battery;
}

}  // namespace

Result<std::vector<Battery>> GetBatteryList() {
  const std::string root = SysPath("/sys/class/power_supply");
  const auto names = ListDirectory(root);
  if (!names) return Fail(names.error());
  std::vector<Battery> batteries;
  for (const auto& name : *names) {
    const std::string dir = root + "/" + name;
    const auto type = ReadTrimmedContent(dir + "/type");
    // Passes over other supplies, such as "Mains", and entries whose type cannot be read.
    if (!type || *type != "Battery") continue;
    auto battery = ReadBattery(dir);
    // From here on an unreadable uevent fails the whole list, not just this entry.
    if (!battery) return Fail(battery.error());
    batteries.push_back(std::move(*battery));
  }
  return batteries;
}

}  // namespace korvel::hardware
