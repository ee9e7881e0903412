// The daemon as a process: its command line, its single-instance lock and its start-up failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbus/connection.h"
#include "support/helper_stand_in.h"
#include "support/test_env.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the built daemon as a child process and judges it by its output, exit code and lock file. A
// test calls Start first, which fills env_, tmp_ and sysroot_; Daemon, LockFile and RunDaemon read
// these members, so they work only after it. Instances that keep running are ChildProcess objects
// watched through WaitForOutput, while runs that should end by themselves go through RunDaemon.
class DaemonTest : public ::testing::Test {
 protected:
  void Start(TestEnvOptions options, bool withHelper) {
    env_ = std::make_unique<TestEnv>(options);
    env_->ExportEnvironment();
    tmp_ = env_->Dir() / "tmp";
    std::filesystem::create_directories(tmp_);
    sysroot_ = env_->Dir() / "sysroot";
    const auto settings = sysroot_ / "usr/share/korvel-korvelid-daemon/settings";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "settings.ini") << "[axcloud]\nLogLevel=info\n";
    // The application-cloud service describes this system from its os-version file.
    std::filesystem::create_directories(sysroot_ / "etc");
    std::ofstream(sysroot_ / "etc/os-version")
        << "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=1\n";
    if (withHelper) {
      auto system = dbus::Connection::Open(env_->SystemBusAddress());
      ASSERT_TRUE(system.has_value());
      helper_ = std::make_unique<HelperStandIn>(HelperStandIn::SampleHardware());
      ASSERT_TRUE(helper_->SetupDBus(*system, *helper_).has_value());
    }
  }

  ChildOptions Daemon(const std::string& name, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), (BuildDir() / "bin" / "korvel-korvelid-daemon").string());
    ChildOptions options = env_->ProcessOptions(name, std::move(args));
    // Puts the lock file into this environment's own directory, apart from that of a daemon the
    // same user may be running on the machine.
    options.env["TMPDIR"] = tmp_.string();
    options.env["KORVEL_SYSROOT"] = sysroot_.string();
    return options;
  }

  // The name carries the user id, which the child inherits from the test: for uid 1000 it is
  // korvel-korvelid-daemon-1000.lock.
  std::filesystem::path LockFile() const {
    return tmp_ / ("korvel-korvelid-daemon-" + std::to_string(getuid()) + ".lock");
  }

  // Waits until the daemon has written `text`; false when it ended or took too long.
  static bool WaitForOutput(ChildProcess& daemon, const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (daemon.Output().find(text) != std::string::npos) return true;
      // Looks once more after the end, because the text may have been written between the search
      // above and the exit.
      if (!daemon.Running()) return daemon.Output().find(text) != std::string::npos;
    }
    return false;
  }

  RunResult RunDaemon(const std::string& name, std::vector<std::string> args = {}) {
    auto run = RunChild(Daemon(name, std::move(args)), 30s);
    EXPECT_TRUE(run.has_value());
    return run ? *run : RunResult{};
  }

  // Members are destroyed in reverse order, so helper_ goes before the environment whose bus it
  // uses.
  std::unique_ptr<TestEnv> env_;
  std::unique_ptr<HelperStandIn> helper_;
  std::filesystem::path tmp_;
  std::filesystem::path sysroot_;
};

TEST_F(DaemonTest, SecondInstanceQuitsWhileTheFirstHoldsTheLockInTmpdir) {
  Start({.sessionBus = true, .systemBus = true}, true);
  ChildProcess first;
  ASSERT_TRUE(first.Start(Daemon("first", {"-d", "60"})));
  ASSERT_TRUE(WaitForOutput(first, "daemon started")) << first.Output();
  EXPECT_THAT(first.Output(), HasSubstr("sync interval 60"));
  EXPECT_THAT(first.Output(), HasSubstr(HelperStandIn::SampleHardware().ID));
  EXPECT_TRUE(std::filesystem::exists(LockFile()));

  RunResult second = RunDaemon("second");
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.output, HasSubstr("quit with another process running"));
  EXPECT_TRUE(first.Running());
  // The refused instance must leave the file alone, as it belongs to the first.
  EXPECT_TRUE(std::filesystem::exists(LockFile()));
}

TEST_F(DaemonTest, LockLeftByAKilledInstanceDoesNotStopTheNext) {
  Start({.sessionBus = true, .systemBus = true}, true);
  ChildProcess killed;
  ASSERT_TRUE(killed.Start(Daemon("killed")));
  ASSERT_TRUE(WaitForOutput(killed, "daemon started")) << killed.Output();
  // SIGKILL cannot be caught, so the daemon gets no chance to remove its lock file.
  ASSERT_TRUE(killed.Signal(SIGKILL));
  // Waits for the real end; otherwise the next instance could still meet a living holder.
  ASSERT_TRUE(killed.Wait(10s).has_value());
  ASSERT_TRUE(std::filesystem::exists(LockFile()));

  ChildProcess next;
  ASSERT_TRUE(next.Start(Daemon("next")));
  EXPECT_TRUE(WaitForOutput(next, "daemon started")) << next.Output();
}

TEST_F(DaemonTest, StartUpFailuresBeforeTheServicesEndQuietlyAndReleaseTheLock) {
  struct Case {
    const char* name;
    bool systemBus;
    bool helper;
    const char* message;
  };
  for (const Case& c : {Case{"no-system-bus", false, false, "failed to init helper: "},
                        Case{"no-helper", true, false, "failed to get hardware info: "}}) {
    SCOPED_TRACE(c.name);
    Start({.sessionBus = true, .systemBus = c.systemBus}, c.helper);
    RunResult run = RunDaemon(c.name);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.output, HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(LockFile()));
    // Without this, Start would build the second environment while the first still exists, because
    // make_unique runs before the old pointer is released.
    env_.reset();
  }
}

TEST_F(DaemonTest, BadCommandLinesAreRefusedWithUsage) {
  // No bus is started, so the refusal has to come without one.
  Start({.sessionBus = false, .systemBus = false}, false);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // In the second case -5 is taken as the value of -d, not as another flag, hence the complaint
  // about its sign.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-d", "-5"}, "must not be negative"},
      {{"-d=abc"}, "invalid value \"abc\" for flag -d"},
      {{"-d"}, "flag needs an argument: -d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult run = RunDaemon("bad-option", c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.output, HasSubstr(c.message));
    EXPECT_THAT(run.output, HasSubstr("-d int"));
    EXPECT_FALSE(std::filesystem::exists(LockFile()));
  }
}

TEST_F(DaemonTest, Sigusr1EndsTheDaemonWithItsLogFlushed) {
  Start({.sessionBus = true, .systemBus = true}, true);
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(Daemon("sigusr1")));
  ASSERT_TRUE(WaitForOutput(daemon, "daemon started")) << daemon.Output();
  ASSERT_TRUE(daemon.Signal(SIGUSR1));
  // Death by an unhandled signal would give 128 + SIGUSR1, so 0 means that the daemon caught it
  // and exited itself.
  EXPECT_EQ(daemon.Wait(10s), 0);
  EXPECT_THAT(daemon.Output(), HasSubstr("daemon started"));
}

}  // namespace
}  // namespace korvel::test
