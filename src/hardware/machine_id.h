// The hardware identifier: the SHA-256 of a JSON rendering of stable hardware facts, from the
// first source that works: firmware identity, the root disk's serial, the CPU with the network
// cards, /etc/machine-id.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::hardware {

// 64 lower-case hexadecimal digits; empty for empty input.
std::string SHA256Sum(std::string_view data);

// The identifier, kept once derived. Fails only when /etc/machine-id, the last source, cannot be
// read; nothing is kept then.
Result<std::string> GenMachineID();

}  // namespace korvel::hardware
