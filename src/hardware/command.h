// External programs the probes read (lsblk, lspci, lsusb).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvel::hardware {

// How long one probe command may run; they answer from sysfs and local ID files in far less.
inline constexpr std::chrono::seconds kCommandTimeout{10};

// Runs `argv` (its program found through PATH, no shell) and gives its standard output and
// standard error together. Fails when it cannot run, outlives kCommandTimeout or exits non-zero.
Result<std::string> RunCommand(const std::vector<std::string>& argv);

}  // namespace korvel::hardware
