/*
 * Runs a check command through bash and reduces its exit status and output to one yes or no.
 */
#include "axcloud/check_shell.h"

#include "common/log.h"
#include "common/process.h"

namespace korvel::axcloud {

bool DoCheck(const std::string& command, std::chrono::milliseconds timeout) {
  if (command.empty()) return true;
  auto run = RunShellCommand(command, timeout,
                             ProcessOptions{.separateStderr = true, .shell = "/bin/bash"});
  if (!run) {
    KLOG_WARN("check command failed: {}", run.error().Text());
    return false;
  }
  if (run->exitStatus != 0) return false;
  std::string_view output = run->output;
  // Just one line end is dropped: "true\n" passes, "true\n\n" and "true \n" do not.
  if (output.ends_with('\n')) output.remove_suffix(1);
  return output == "true";
}

}  // namespace korvel::axcloud
