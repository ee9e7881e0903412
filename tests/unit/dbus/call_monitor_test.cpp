/*
 * Checks that calls to an exported service are logged at debug level with the caller and the
 * member, but without the arguments. A sink added to the program's logger collects the messages
 * while a separate connection plays the calling program. The log line arrives some time after the
 * call returns, so the test polls for it. A second case counts bus connections to show that no
 * monitor is opened at a higher level. The logger is shared by the process, so each test puts its
 * level and sinks back.
 */
#include "dbus/call_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>

#include "common/log.h"
#include "dbus/shared_bus.h"
#include "unit/dbus/bus_fixture.h"

namespace korvel::dbus {
namespace {

using namespace std::chrono_literals;

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    // This is the base class's mutex, which spdlog holds while it calls sink_it_, so reading from
    // the test thread cannot meet a half-finished append.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that is valid only during this call, so the text is copied. It is the
    // bare message without the time and level of the pattern.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class Secretive : public DBusCore, public DBusProxy {
 public:
  ~Secretive() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.korvel.test.Monitored"; }
  std::string GetDBusName() const override { return "com.korvel.test.Monitored"; }
  std::string GetDBusPath() const override { return "/com/korvel/test/Monitored"; }
  ServiceSpec MakeDBusSpec() override {
    // The handler ignores its argument and logs nothing, so the secret could reach the log only
    // through the monitoring.
    return {.methods = {Method("Store", [](const std::string&) -> Reply<> { return {}; })}};
  }
};

class CallMonitorTest : public BusSuite<CallMonitorTest> {
 protected:
  void SetUp() override {
    BusSuite::SetUp();
    sink_ = std::make_shared<LineSink>();
    log::AddSink(sink_);
    // Saved before the level is lowered, so that TearDown restores what was in force and not
    // debug.
    level_ = log::Logger()->level();
    log::Logger()->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    log::Logger()->set_level(level_);
    log::RemoveSink(sink_);
  }
  std::shared_ptr<LineSink> sink_;
  spdlog::level::level_enum level_{};
};

TEST_F(CallMonitorTest, LogsCallerAndMemberButNeverArguments) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  Secretive service;
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());

  const std::string secret = "argument-3f9c1e";
  // The caller stays connected: the monitor looks it up after the call.
  Connection caller = Peer();
  ASSERT_TRUE(caller.CallTyped<void>(
      {"com.korvel.test.Monitored", "/com/korvel/test/Monitored", "com.korvel.test.Monitored"},
      "Store", secret));

  // The caller is a connection of this same process, so the executable the monitor finds for it is
  // the test binary itself.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string watched;
  // Polls every 10 ms for up to 5 s. If the line never comes, watched stays empty and the
  // expectations below fail instead of the test hanging.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       watched.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    for (const std::string& line : sink_->Lines()) {
      if (line.starts_with("watch method_call")) watched = line;
    }
  }
  EXPECT_THAT(watched, ::testing::HasSubstr("sender=" + exe));
  EXPECT_THAT(watched, ::testing::HasSubstr("interface=com.korvel.test.Monitored"));
  EXPECT_THAT(watched, ::testing::HasSubstr("member=Store"));
  // Looks through all the lines collected, not just the one for the call, so an argument that
  // leaks into some other message is caught too.
  for (const std::string& line : sink_->Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

// Above debug level nothing would be written: the service opens no eavesdropping connection.
TEST_F(CallMonitorTest, NoMonitorConnectsAboveDebugLevel) {
  // SetUp has chosen debug, so the level has to be raised before the service is set up below.
  log::Logger()->set_level(spdlog::level::info);
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  Connection peer = Peer();
  const auto connections = [&] {
    // ListNames returns well-known names as well. Unique names begin with a colon and belong to
    // one connection each, so counting those counts connections and ignores the name the service
    // takes.
    auto names = peer.CallTyped<std::vector<std::string>>(BusDaemon(), "ListNames");
    EXPECT_TRUE(names.has_value());
    return names ? std::ranges::count_if(*names, [](const auto& n) { return n[0] == ':'; }) : 0;
  };
  // Taken after the shared connection and the peer are both open, so any increase must come from
  // setting up the service.
  const auto before = connections();
  Secretive service;
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  EXPECT_EQ(connections(), before);
}

}  // namespace
}  // namespace korvel::dbus
