// The white list's check commands: a shell command of the server's that decides whether an
// application's switch is offered on this machine.
#pragma once

#include <chrono>
#include <string>

namespace korvel::axcloud {

// Check commands run while the switches are locked, so one that hangs must not hold them: after
// this long its process group is killed and the check fails.
inline constexpr std::chrono::milliseconds kCheckShellTimeout{5000};

// An empty command passes. Otherwise "/bin/bash" "-c" `command`, standard input closed, at most
// `timeout`: it passes only when it exits with status 0 and prints exactly "true" (one trailing
// line end allowed).
bool DoCheck(const std::string& command, std::chrono::milliseconds timeout = kCheckShellTimeout);

}  // namespace korvel::axcloud
