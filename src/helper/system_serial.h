// The serial string the device registration sends as "SerialNumber".
#pragma once

#include <string>

#include "common/error.h"

namespace korvel::helper {

// The firmware's product serial (/sys/class/dmi/id/product_serial, as the hardware record reads
// it) when it is not blank, else the content of /etc/machine-id without surrounding white space.
// Fails when neither gives a text.
Result<std::string> SystemSerial();

// The host name as the kernel reports it.
Result<std::string> KernelHostname();

}  // namespace korvel::helper
