// The outside world of an integration test, started in a temporary directory and torn down with
// it: a private session bus, a second bus standing in for the system bus (its policy lets anyone
// own and call anything, so the root-only rules of the real system bus do not apply), a real
// Secret Service (gnome-keyring-daemon with an unlocked "login" collection, which is the
// "default" alias), korvel-devcloud on a free loopback port, and s3rver (a real S3-compatible
// store) on another.
//
// Code inside the test process should reach the buses through private connections to
// SessionBusAddress()/SystemBusAddress() (or turn exit-on-close off): the shared connections of
// g_bus_get end the process when their bus goes away with the environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace korvel::test {

struct TestEnvOptions {
  bool sessionBus = true;
  bool systemBus = false;
  bool keyring = false;  // implies sessionBus
  bool devcloud = false;
  // Where korvel-devcloud persists its state; empty keeps it in memory.
  std::string devcloudStateDir{};
  // s3rver, started before korvel-devcloud, which then hands out its key (GET
  // <sync>/minio/auth) and gives users the "minio" settings backend.
  bool s3rver = false;
};

class TestEnv {
 public:
  static constexpr std::chrono::milliseconds kStartTimeout{15000};

  // Starts what `options` asks for and waits until each piece answers; throws std::runtime_error
  // (with the piece's output) when one does not come up, after stopping what had started.
  explicit TestEnv(TestEnvOptions options);
  // Stops every process by its pid (SIGTERM, then SIGKILL), reaps them, restores the variables
  // ExportEnvironment changed and removes the directory.
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::filesystem::path& Dir() const { return dir_.Path(); }
  // The directory holding every process's output file (<name>.log).
  std::filesystem::path LogDir() const { return Dir() / "logs"; }
  std::filesystem::path Home() const { return Dir() / "home"; }
  std::filesystem::path RuntimeDir() const { return Dir() / "run"; }

  // Empty when not started.
  std::string SessionBusAddress() const { return sessionBusAddress_; }
  std::string SystemBusAddress() const { return systemBusAddress_; }
  // "http://127.0.0.1:<port>"; empty when not started.
  std::string DevcloudUrl() const;
  // Null when not started.
  const S3rver* S3rverStore() const { return s3rver_.get(); }
  int DevcloudPort() const { return devcloudPort_; }
  // The password that unlocks the "login" keyring (random for each environment).
  const std::string& KeyringPassword() const { return keyringPassword_; }

  // 0 when the piece was not asked for.
  pid_t SessionBusPid() const { return sessionBus_.Pid(); }
  pid_t SystemBusPid() const { return systemBus_.Pid(); }
  pid_t KeyringPid() const { return keyring_.Pid(); }
  pid_t DevcloudPid() const { return devcloud_.Pid(); }
  pid_t S3rverPid() const { return s3rver_ ? s3rver_->Pid() : 0; }
  std::vector<pid_t> Pids() const;

  // The variables a program needs to live in this environment: the bus addresses that exist,
  // HOME, XDG_RUNTIME_DIR and the XDG data, config and cache homes below HOME.
  std::map<std::string, std::string> Environment() const;
  // Sets Environment() in this process (restored when the environment is destroyed).
  void ExportEnvironment() const;

  // Options for starting a program inside this environment, its output in LogDir()/<name>.log.
  ChildOptions ProcessOptions(const std::string& name, std::vector<std::string> argv) const;
  // Runs a short-lived program (a tool like secret-tool or dbus-send) inside this environment.
  korvel::Result<RunResult> Run(std::vector<std::string> argv,
                                std::optional<std::string> input = std::nullopt,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void StartBus(const std::string& name, ChildProcess& bus, std::string& address);
  void StartKeyring();
  void StartDevcloud(const std::string& stateDir);
  void StopAll();

  TempDir dir_;
  std::string sessionBusAddress_;
  std::string systemBusAddress_;
  std::string keyringPassword_;
  int devcloudPort_ = 0;
  ChildProcess sessionBus_;
  ChildProcess systemBus_;
  ChildProcess keyring_;
  ChildProcess devcloud_;
  std::unique_ptr<S3rver> s3rver_;
  mutable std::atomic<int> runCount_{0};
  mutable std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

// A test suite sharing one TestEnv, started before its first test and stopped after its last:
//
//   class KeyringTest : public TestEnvSuite<KeyringTest> {
//    public:
//     static TestEnvOptions EnvOptions() { return {.keyring = true}; }
//   };
//   TEST_F(KeyringTest, ...) { Env().SessionBusAddress() ... }
//
// When the environment cannot start, every test of the suite fails with the reason.
template <typename Suite>
class TestEnvSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    try {
      env_ = std::make_unique<TestEnv>(Suite::EnvOptions());
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    env_.reset();
    startError_.clear();
  }

 protected:
  void SetUp() override {
    if (!env_) GTEST_FAIL() << "test environment did not start: " << startError_;
  }
  static TestEnv& Env() { return *env_; }

 private:
  static inline std::unique_ptr<TestEnv> env_;
  static inline std::string startError_;
};

}  // namespace korvel::test
