// Batteries from /sys/class/power_supply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvel::hardware {

struct Battery {
  std::string Name;
  std::string Model;
  std::string Manufacturer;
  std::string Serial;
  std::string Technology;
  std::int64_t CapacityDesign = 0;
  std::int64_t CapacityNow = 0;

  bool operator==(const Battery&) const = default;
};

// The supplies, sorted by name, whose type is "Battery". An unreadable directory or uevent fails
// the whole list.
Result<std::vector<Battery>> GetBatteryList();

}  // namespace korvel::hardware
