// Error values for failed system calls, worded as "<operation> <path>: <reason>" with the reason
// in lower case ("open /x: no such file or directory"), so that callers and peers can match the
// reason text the same way whatever the call.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel {

// The lower-case description of an errno value ("no such file or directory").
std::string SysErrorText(int err);

// "<operation> <path>: <reason>"; with an empty path, "<operation>: <reason>".
Error SysError(std::string_view operation, std::string_view path, int err);

}  // namespace korvel
