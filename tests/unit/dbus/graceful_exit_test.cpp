/*
 * Checks when the queue returned by GracefulExit delivers its 1: after enough quiet ticks on the
 * bus connection, and only if the optional condition agrees. Method calls start the quiet period
 * again, while signals do not. The tests use very short ticks and wait on the queue with a time
 * limit, so an empty result means that the exit did not fire in that time.
 */
#include "dbus/graceful_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dbus/dbus_proxy.h"
#include "dbus/shared_bus.h"
#include "unit/dbus/bus_fixture.h"

namespace korvel::dbus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr IdleOptions kShort{.limit = 5, .tick = 20ms};
// Five ticks of 20 ms make a quiet period of 100 ms, the unit for the waits below.
constexpr auto kQuiet = kShort.tick * kShort.limit;

class Pinger : public DBusCore, public DBusProxy {
 public:
  ~Pinger() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.korvel.test.Idle"; }
  std::string GetDBusName() const override { return "com.korvel.test.Idle"; }
  std::string GetDBusPath() const override { return "/com/korvel/test/Idle"; }
  ServiceSpec MakeDBusSpec() override {
    return {.methods = {Method("Ping", []() -> Reply<> { return {}; })}};
  }
};
const ObjectRef kPinger{"com.korvel.test.Idle", "/com/korvel/test/Idle", "com.korvel.test.Idle"};

// Runs `fn` every few milliseconds on a thread of its own until destroyed.
class Repeat {
 public:
  // The jthread asks its loop to stop and joins it on destruction, so fn no longer runs once the
  // object is gone. Whatever fn refers to must be declared before it.
  explicit Repeat(std::function<void()> fn)
      : thread_([fn = std::move(fn)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            fn();
            std::this_thread::sleep_for(5ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

class IdleExitTest : public BusSuite<IdleExitTest> {};

TEST_F(IdleExitTest, FiresAfterQuietTicks) {
  const auto start = Clock::now();
  auto exitQueue = GracefulExit(nullptr, kShort);
  EXPECT_EQ(exitQueue->ReceiveFor(5s), 1);
  // Allows two ticks of slack, so with these values it must not fire before 60 ms.
  EXPECT_GE(Clock::now() - start, kQuiet - 2 * kShort.tick);
}

TEST_F(IdleExitTest, MethodCallsKeepItAliveSignalsDoNot) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  Pinger pinger;
  ASSERT_TRUE(pinger.SetupDBus(*conn, pinger).has_value());

  // Signals that reach the shared connection.
  std::atomic<int> received{0};
  // The match rule makes the bus deliver the noise to the shared connection. Without it the
  // signals would not arrive there and the test would prove nothing.
  SignalRecorder recorder(*conn, "type='signal',interface='com.korvel.test.Noise'");
  Connection noisy = Peer();
  auto exitQueue = GracefulExit(nullptr, kShort);
  {
    Connection caller = Peer();
    // A call about every 5 ms leaves no 20 ms tick without traffic.
    Repeat calls([&] { (void)caller.CallTyped<void>(kPinger, "Ping"); });
    EXPECT_FALSE(exitQueue->ReceiveFor(6 * kQuiet).has_value()) << "fired while called";
  }
  {
    Repeat noise(
        [&] { (void)noisy.EmitSignal("/noise", "com.korvel.test.Noise", "Noise", MakeTuple()); });
    EXPECT_EQ(exitQueue->ReceiveFor(5s), 1) << "signals kept it alive";
  }
  ASSERT_TRUE(recorder.Next(1s).has_value()) << "no signal reached the shared connection";
}

TEST_F(IdleExitTest, ConditionIsAskedOncePerQuietPeriod) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  std::atomic<int> asked{0};
  std::atomic<bool> agree{false};
  auto exitQueue = GracefulExit(
      [&] {
        ++asked;
        return agree.load();
      },
      kShort);
  auto ping = [&] { (void)conn->CallTyped<std::string>(BusDaemon(), "GetId"); };

  // 400 ms hold four quiet periods, yet the condition is asked once: after a refusal it waits for
  // new traffic.
  EXPECT_FALSE(exitQueue->ReceiveFor(4 * kQuiet).has_value());
  EXPECT_EQ(asked.load(), 1);
  ping();  // an outgoing call and its reply
  EXPECT_FALSE(exitQueue->ReceiveFor(4 * kQuiet).has_value());
  EXPECT_EQ(asked.load(), 2);

  // A changed answer alone does not count; the condition is asked again only after the next call
  // and another quiet period.
  agree = true;
  EXPECT_FALSE(exitQueue->ReceiveFor(2 * kQuiet).has_value()) << "asked again without traffic";
  ping();
  EXPECT_EQ(exitQueue->ReceiveFor(5s), 1);
  EXPECT_EQ(asked.load(), 3);
}

}  // namespace
}  // namespace korvel::dbus
