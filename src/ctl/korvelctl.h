// korvelctl: the services' state and controls from a terminal. It only talks D-Bus to the running
// daemon (session bus) and the helper (system bus), and never prints a session id or a token.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvel::ctl {

// Exit statuses: 0 success, 1 the services refused or could not be reached, 2 a usage error.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs the command line `args` (without the program name), writing to `out` and `err`.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "3 s ago", "5 min ago", "2 h ago", "4 d ago"; "in the future" for negative ages.
std::string AgoText(long long seconds);

}  // namespace korvel::ctl
