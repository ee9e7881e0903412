// The memory size from /proc/meminfo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvel::hardware {

struct Memory {
  std::string Name;           // not probed
  std::string Manufacturer;   // not probed
  std::int64_t Capacity = 0;  // KiB

  bool operator==(const Memory&) const = default;
};

// One entry with MemTotal as its capacity. Kept once read.
Result<std::vector<Memory>> GetMemoryList();

}  // namespace korvel::hardware
