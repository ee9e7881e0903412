// Runs external programs without a shell: an argument vector found through PATH, standard input
// from /dev/null, output captured, a time limit. Safe to call from many threads at once; it never
// touches SIGCHLD and waits only for its own child.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvel {

struct ProcessOptions {
  // Standard error goes to ProcessResult::errorOutput instead of joining standard output.
  bool separateStderr = false;
  // The shell of RunShellCommand.
  std::string shell = "/bin/sh";
};

struct ProcessResult {
  int exitStatus = 0;
  std::string output;       // standard output, and standard error unless kept apart
  std::string errorOutput;  // standard error when kept apart
};

// Runs argv[0] (looked up through PATH when it has no "/") with the given arguments and waits
// for it to end and to close its output. A non-zero exit status is a result, not an error; not
// starting, ending by a signal, or outliving `timeout` (its whole process group is then killed)
// are errors.
Result<ProcessResult> RunProgram(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout,
                                 const ProcessOptions& options = {});

// For the one case where a shell command text is itself the data: runs `options.shell` "-c"
// `command`, otherwise exactly like RunProgram. Never build `command` out of other data.
Result<ProcessResult> RunShellCommand(const std::string& command, std::chrono::milliseconds timeout,
                                      const ProcessOptions& options = {});

}  // namespace korvel
