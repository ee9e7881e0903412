// The JSON text of a hardware record.
#pragma once

#include <string>

#include "common/hardware_record.h"

namespace korvel {

// Compact JSON with the keys "id", "hostname", "username", "os", "cpu", "laptop", "memory",
// "disk_total", "network_cards", "disk_list" and "dmi" (the firmware file names as keys).
std::string Bytes(const Hardware& hardware);

}  // namespace korvel
