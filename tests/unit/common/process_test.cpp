/*
 * Runs real programs and checks what comes back: exit status, output and errors. A program that
 * ran and exited with a nonzero status is still a result. An error means that it could not start,
 * died by a signal or exceeded its time limit. The slower tests use short limits and look at the
 * clock and at /proc to see that nothing is left waiting or running.
 */
#include "common/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Long enough that a loaded machine does not fail tests that are not about the limit.
constexpr milliseconds kGenerous{30'000};

TEST(RunProgramTest, CapturesOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    int exitStatus;
    std::string output;
  };
  // By default standard error joins the output, so the third case yields "out" and "err" in one
  // string. In the last case printf repeats its format for each argument, and the empty one at the
  // end accounts for the second of the two closing bars.
  const std::vector<Case> cases = {
      {{"true"}, 0, ""},
      {{"false"}, 1, ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
      // Standard input is /dev/null: cat ends at once instead of waiting.
      {{"cat"}, 0, ""},
      // Shell metacharacters reach the program untouched.
      {{"printf", "%s|", "a b; echo x", "$HOME", "`id`", "*", "'\"", ""},
       0,
       "a b; echo x|$HOME|`id`|*|'\"||"},
  };
  for (const auto& c : cases) {
    const auto result = RunProgram(c.argv, kGenerous);
    ASSERT_TRUE(result.has_value()) << c.argv[0] << ": " << result.error().Text();
    EXPECT_EQ(result->exitStatus, c.exitStatus) << c.argv.back();
    EXPECT_EQ(result->output, c.output) << c.argv.back();
    EXPECT_EQ(result->errorOutput, "");
  }
}

TEST(RunProgramTest, KeepsStreamsApartOnRequestWithoutBlockingOnFullPipes) {
  // Both streams well beyond a pipe's buffer: reading one while the child blocks on the other
  // would hang until the time limit.
  const std::string script = "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; echo end";
  const auto apart = RunProgram({"sh", "-c", script}, kGenerous, {.separateStderr = true});
  ASSERT_TRUE(apart.has_value()) << apart.error().Text();
  // The 4 extra bytes are "end" and its newline.
  EXPECT_EQ(apart->output.size(), 300000u + 4);
  EXPECT_EQ(apart->errorOutput.size(), 200000u);

  const auto together = RunProgram({"sh", "-c", script}, kGenerous);
  ASSERT_TRUE(together.has_value()) << together.error().Text();
  EXPECT_EQ(together->output.size(), 500000u + 4);
  EXPECT_EQ(together->errorOutput, "");
}

TEST(RunProgramTest, StartFailuresAreErrors) {
  test::TempDir dir;
  const auto notExecutable = dir.Write("script", "#!/bin/sh\necho hi\n");
  // Without any execute bit the start is refused even for root.
  chmod(notExecutable.c_str(), 0644);

  const auto missing = RunProgram({"korvel-no-such-program", "x"}, kGenerous);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "start korvel-no-such-program: no such file or directory");

  const auto denied = RunProgram({notExecutable.string()}, kGenerous);
  ASSERT_FALSE(denied.has_value());
  EXPECT_THAT(denied.error().Text(), HasSubstr("permission denied"));

  EXPECT_FALSE(RunProgram({}, kGenerous).has_value());
}

TEST(RunProgramTest, DeathBySignalIsAnErrorEvenWhenTheCallerBlocksIt) {
  // The child must not inherit this thread's signal mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  // The shell signals itself. With SIGTERM still blocked it would go on to print "survived" and
  // exit normally, and the test would fail.
  const auto result = RunProgram({"sh", "-c", "kill -TERM $$; echo survived"}, kGenerous);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // signal blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(result.has_value()) << result->output;
  EXPECT_EQ(result.error().Text(), "sh: terminated by signal SIGTERM");
}

// The state letter follows the program name in parentheses, as in "123 (sleep) Z 1". The name may
// itself contain a parenthesis, so the search is for the last one. A file that cannot be opened
// means the process is gone.
bool GoneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

TEST(RunProgramTest, TimeLimitKillsTheWholeProcessGroup) {
  test::TempDir dir;
  const std::string pidFile = (dir.Path() / "pid").string();
  const auto start = std::chrono::steady_clock::now();
  // The shell waits for a background child that records its process id.
  const auto result =
      RunProgram({"sh", "-c", "sleep 10 & echo $! > \"$0\"; wait", pidFile}, milliseconds(500));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "sh: killed after the time limit of 500 ms");
  // The lower bound leaves 50 ms of tolerance below the limit; the upper one is far below the 10
  // seconds the child sleeps, so waiting for it would be noticed.
  EXPECT_GE(elapsed, milliseconds(450));
  EXPECT_LT(elapsed, milliseconds(5000));

  pid_t background = 0;
  std::ifstream(pidFile) >> background;
  // Stays 0 if the shell did not get as far as writing the file.
  ASSERT_GT(background, 0);
  // Reparented when killed; the new parent reaps it in its own time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!GoneOrZombie(background) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(GoneOrZombie(background));
}

TEST(RunProgramTest, OutputHeldOpenByALeftoverProcessCountsAgainstTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but sleep has inherited its output pipe and keeps it open, so the end
  // of output does not come within 400 ms.
  const auto result = RunProgram({"sh", "-c", "sleep 10 &"}, milliseconds(400));
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

TEST(RunProgramTest, ManyThreadsAtOnceEachGetTheirOwnResult) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  std::vector<std::string> failures(kThreads);
  {
    // Leaving this block joins the threads, so the failures are read after the last write. Each
    // thread writes its own slot, which needs no lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kRuns; ++i) {
          // Unique to each run: thread 3 in run 7 expects "3-7" and exit status 7, so a mixed-up
          // pipe or status shows.
          const std::string word = std::to_string(t) + "-" + std::to_string(i);
          const auto result =
              RunProgram({"sh", "-c", "echo \"$0\"; exit $1", word, std::to_string(i)}, kGenerous);
          if (!result || result->output != word + "\n" || result->exitStatus != i) {
            failures[t] = word + ": " + (result ? result->output : result.error().Text());
            return;
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(RunShellCommandTest, RunsTheTextThroughTheShell) {
  // Arithmetic and the pipe need a shell: the sum 3 is turned into x by tr.
  const auto result =
      RunShellCommand("echo $((1 + 2)) | tr 3 x; echo e >&2", kGenerous, {.separateStderr = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->output, "x\n");
  EXPECT_EQ(result->errorOutput, "e\n");
  EXPECT_EQ(result->exitStatus, 0);

  // BASH_VERSION is set by bash itself, so the word appears if bash really ran the text.
  const auto bash = RunShellCommand("echo ${BASH_VERSION:+bash}", kGenerous, {.shell = "bash"});
  ASSERT_TRUE(bash.has_value()) << bash.error().Text();
  EXPECT_EQ(bash->output, "bash\n");
}

}  // namespace
}  // namespace korvel
