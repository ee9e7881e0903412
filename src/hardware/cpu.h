// The CPU model name and processor count from /proc/cpuinfo.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace korvel::hardware {

struct CPU {
  std::string Name;
  std::int64_t Processors = 0;

  bool operator==(const CPU&) const = default;
};

// Tries, in order, the key pairs of the x86, MIPS, other and ARM layouts of /proc/cpuinfo; the
// last attempt's error when none fits. Kept once read.
Result<CPU> NewCPU();

}  // namespace korvel::hardware
