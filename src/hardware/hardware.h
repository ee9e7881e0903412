// The machine description the helper gives the daemon.
#pragma once

#include "common/error.h"
#include "common/hardware_record.h"

namespace korvel::hardware {

// Probes everything. A failed probe only empties its part of the record; fails only when no
// hardware identifier can be derived.
Result<Hardware> GetHardware();

}  // namespace korvel::hardware
