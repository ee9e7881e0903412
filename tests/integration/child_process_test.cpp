#include "support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Gone, or a zombie waiting for a reaper that is not ours (an orphan whose new parent is slow).
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildOptions Options(std::vector<std::string> argv) {
    return {.argv = std::move(argv), .output = dir_.Path() / "out.log"};
  }
  TempDir dir_;
};

TEST_F(ChildProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int expected;
  };
  for (const auto& [script, expected] :
       std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"kill -USR1 $$", 128 + SIGUSR1}}) {
    SCOPED_TRACE(script);
    auto run = RunChild(Options({"sh", "-c", script}), 10s);
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->exitCode, expected);
  }
}

TEST_F(ChildProcessTest, PassesEnvironmentAndInputAndCapturesBothStreams) {
  setenv("KORVEL_TEST_INHERITED", "kept", 1);
  auto options =
      Options({"sh", "-c", "echo \"$KORVEL_TEST_SET $KORVEL_TEST_INHERITED\"; cat; echo oops >&2"});
  options.env = {{"KORVEL_TEST_SET", "given"}};
  options.input = "from stdin\n";
  auto run = RunChild(std::move(options), 10s);
  unsetenv("KORVEL_TEST_INHERITED");
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output, "given kept\nfrom stdin\noops\n");
}

TEST_F(ChildProcessTest, RefusesWhatCannotStart) {
  ChildProcess child;
  EXPECT_FALSE(child.Start(Options({"korvel-no-such-program"})));
  EXPECT_FALSE(child.Start(Options({})));
  EXPECT_FALSE(child.Start({.argv = {"true"}}));  // no output file
  EXPECT_EQ(child.Pid(), 0);
}

TEST_F(ChildProcessTest, WaitTimesOutAndStopEscalatesToKill) {
  ChildProcess child;
  // TERM stays ignored across exec, so only SIGKILL ends it.
  ASSERT_TRUE(child.Start(Options({"sh", "-c", "trap '' TERM; exec sleep 30"})));
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.Wait(100ms), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(child.Stop(300ms), 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(child.Running());
  EXPECT_FALSE(child.Signal(SIGTERM));
  EXPECT_TRUE(ProcessGone(child.Pid()));
}

TEST_F(ChildProcessTest, DestructorEndsTheChild) {
  pid_t pid = 0;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Options({"sleep", "30"})));
    pid = child.Pid();
    ChildProcess moved = std::move(child);  // the moved-to object owns it now
    EXPECT_EQ(moved.Pid(), pid);
    EXPECT_EQ(kill(pid, 0), 0);
  }
  EXPECT_TRUE(ProcessGone(pid));
}

// A test process that exits (a fatal assertion in a helper, exit() from a library) still ends
// what it started.
TEST_F(ChildProcessTest, ExitOfTheTestProcessEndsLeftoverChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs in a fresh copy of this program, a child of this one, with a temporary
  // directory of its own; the pid file is named after this process so both find it.
  const auto pidFile = [](pid_t testPid) {
    return std::filesystem::temp_directory_path() /
           ("korvel-leftover-" + std::to_string(testPid) + ".pid");
  };
  const auto output = dir_.Path() / "sleep.log";
  EXPECT_EXIT(
      {
        // Never destroyed (a static pointer, so not a leak): only the exit handler can end it.
        static auto* leaked = new ChildProcess;
        if (!leaked->Start({.argv = {"sleep", "30"}, .output = output})) std::exit(2);
        std::ofstream(pidFile(getppid())) << leaked->Pid();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  pid_t pid = 0;
  std::ifstream(pidFile(getpid())) >> pid;
  std::filesystem::remove(pidFile(getpid()));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace korvel::test
