// The firmware identity from /sys/class/dmi/id.
#pragma once

#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/hardware_record.h"

namespace korvel::hardware {

// The twelve members with their JSON keys (also their file names), in record order.
struct DMIField {
  std::string_view key;
  std::string DMI::*member;
};
extern const DMIField kDMIFields[12];

// Each member from the trimmed content of its file; an unreadable file leaves it empty. Fails with
// "get dmi failure" when no file could be read. Kept once read.
Result<DMI> GetDMI();

// True when product UUID, serial, family and name are each set and none of them is, in any letter
// case, "unknown", "none" or "null".
bool IsValid(const DMI& dmi);

}  // namespace korvel::hardware
