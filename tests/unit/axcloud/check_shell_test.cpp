/*
 * Checks which shell commands DoCheck accepts, judged by their output and exit status. A table
 * covers the results; two further tests measure elapsed time, so that a command reading its input
 * or hanging cannot hold up the caller.
 */
#include "axcloud/check_shell.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvel::axcloud {
namespace {

using namespace std::chrono_literals;

TEST(CheckShellTest, PassesOnlyOnExactlyTrue) {
  struct Case {
    const char* command;
    bool passes;
  };
  // One trailing newline is tolerated, as echo writes it, but two are not. An empty command passes
  // without any output, and a nonzero exit fails even after "true".
  const Case cases[] = {
      {"", true},
      {"echo true", true},
      {"printf true", true},
      {"echo True", false},
      {"echo 'true '", false},
      {"printf 'true\\n\\n'", false},
      {"echo true; exit 3", false},
      {"echo true >&2", false},
      {"[[ -n x ]] && echo true", true},  // bash, not sh
      {"no-such-command-anywhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(DoCheck(c.command), c.passes);
  }
}

TEST(CheckShellTest, StandardInputIsClosed) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(DoCheck("cat >/dev/null && echo true"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(CheckShellTest, HangingCommandFailsAtTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  // A child left in the background keeps the output open; it is killed with the command.
  EXPECT_FALSE(DoCheck("(sleep 60 &); echo true; sleep 60", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace korvel::axcloud
