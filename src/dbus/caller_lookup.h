// Who is calling: a unique bus name to its process id and to the path of its executable. The
// services compare that path with the programs they admit.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "dbus/connection.h"

namespace korvel::dbus {

// The process id of the connection owning `name`, from the bus daemon.
Result<std::uint32_t> GetConnPID(const Connection& conn, const std::string& name);

// The executable of the process owning `name`: the target of /proc/<pid>/exe, empty when that
// link cannot be read. Fails when the process's cmdline, cwd or root cannot be read. The path is
// the kernel's, never rewritten: callers compare it byte for byte.
Result<std::string> GetDbusSender(const std::string& name, const Connection& conn);

}  // namespace korvel::dbus
