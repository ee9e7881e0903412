// The recovery guard around every background unit of work: anything escaping the unit is logged
// at error level with a stack trace and swallowed, so only that unit ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvel {

// Runs `work`. An escaping exception is logged as "<unitName> err=<failure>,trace=<stack>"
// (the failure is what() of a std::exception, else the exception's type) and RunGuarded returns
// normally.
void RunGuarded(std::string_view unitName, const std::function<void()>& work);

// Runs `work` under RunGuarded on a new detached thread. Failing to start the thread is logged
// and answered false: `work` then never runs.
bool GoGuarded(std::string unitName, std::function<void()> work);

// The calling thread's stack, one frame a line with demangled names, without StackTrace itself
// and the `skip` frames above it.
std::string StackTrace(int skip = 0);

}  // namespace korvel
