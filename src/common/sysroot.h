// Every fixed absolute path the programs read or write resolves through here, so that tests and
// the demo can run the programs against a directory tree of their own (KORVEL_SYSROOT).
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// `path` is absolute; with KORVEL_SYSROOT set and non-empty, the result is that directory
// followed by `path`, otherwise `path` itself.
std::string SysPath(std::string_view path);

}  // namespace korvel
