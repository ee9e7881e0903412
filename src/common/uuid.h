// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace korvel {

// "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" in lower case, V one of 8, 9, a, b; 122 bits from the
// cryptographic random source.
std::string NewUUID();

}  // namespace korvel
