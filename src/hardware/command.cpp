/*
 * Runs a probe's command through RunProgram and turns both a failed run and a non-zero exit status
 * into an error naming the program.
 */
#include "hardware/command.h"

#include <fmt/format.h>

#include "common/process.h"

namespace korvel::hardware {

Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  auto result = RunProgram(argv, kCommandTimeout);
  if (!result) return Fail(result.error().Wrap(argv.front()));
  if (result->exitStatus != 0) {
    return Fail(fmt::format("{}: exit status {}", argv.front(), result->exitStatus));
  }
  return std::move(result->output);
}

}  // namespace korvel::hardware
