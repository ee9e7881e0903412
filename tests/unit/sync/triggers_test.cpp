// The schedule's trigger queues: bounded, senders wait for room, closing releases them. The
// wake-ups from the system bus: after sleep and when the network returns, from their owners only.
#include "sync/triggers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dbus/connection.h"
#include "support/test_env.h"
#include "support/wait_for.h"
#include "sync/wake_watch.h"

namespace korvel::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncTriggers, AFullQueueHoldsItsSenderUntilThereIsRoom) {
  Triggers triggers;
  for (size_t i = 0; i < Triggers::kCapacity; ++i) triggers.Quick();
  triggers.Login();
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    triggers.Quick();
    sent = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent);
  // Quick triggers come first; taking one makes room for the waiting sender.
  EXPECT_EQ(triggers.Wait(), Triggers::Kind::kQuick);
  sender.join();
  EXPECT_TRUE(sent);
  for (size_t i = 0; i < Triggers::kCapacity; ++i) {
    EXPECT_EQ(triggers.Wait(), Triggers::Kind::kQuick);
  }
  EXPECT_EQ(triggers.Wait(), Triggers::Kind::kLogin);
  // Ticks merge.
  triggers.Tick();
  triggers.Tick();
  EXPECT_EQ(triggers.WaitFor(1s), Triggers::Kind::kTick);
  EXPECT_FALSE(triggers.WaitFor(50ms));
}

TEST(SyncTriggers, ClosingReleasesWaitingSendersAndSleepers) {
  Triggers triggers;
  for (size_t i = 0; i < Triggers::kCapacity; ++i) triggers.Login();
  std::thread sender([&] { triggers.Login(); });
  std::atomic<bool> slept = true;
  std::thread sleeper([&] { slept = triggers.SleepUnlessClosed(1h); });
  std::this_thread::sleep_for(100ms);
  triggers.Close();
  sender.join();
  sleeper.join();
  EXPECT_FALSE(slept);
  EXPECT_TRUE(Triggers().SleepUnlessClosed(1ms));
}

class WakeWatchTest : public test::TestEnvSuite<WakeWatchTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.sessionBus = false, .systemBus = true}; }

 protected:
  // A connection to the system bus, owning `name` when one is given.
  static dbus::Connection Peer(const std::string& name = "") {
    auto conn = dbus::Connection::Open(Env().SystemBusAddress());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn && !name.empty()) {
      EXPECT_EQ(conn->CallTyped<std::uint32_t>(dbus::BusDaemon(), "RequestName", name, 4u), 1u);
    }
    return conn ? *conn : dbus::Connection();
  }
  static void Emit(const dbus::Connection& peer, const char* path, const char* interface,
                   const char* member, const dbus::Variant& args) {
    ASSERT_TRUE(peer.EmitSignal(path, interface, member, args));
  }
  // Waits until `count` reaches `want`, then a little longer to see that it stays there.
  static bool Settles(const std::atomic<int>& count, int want) {
    if (!test::WaitFor([&] { return count >= want; })) return false;
    std::this_thread::sleep_for(200ms);
    return count == want;
  }
};

TEST_F(WakeWatchTest, WakingAndTheNetworkComingBackAskForAPass) {
  const dbus::Connection logind = Peer(kLogindName);
  const dbus::Connection network = Peer(kNetworkManagerName);
  const dbus::Connection stranger = Peer();
  const dbus::Connection daemon = Peer();
  std::atomic<int> passes = 0;
  ASSERT_TRUE(WatchWakeUps(daemon, [&] { ++passes; }));

  const auto sleep = [&](const dbus::Connection& from, bool before) {
    Emit(from, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         dbus::MakeTuple(before));
  };
  sleep(logind, true);
  sleep(logind, false);
  EXPECT_TRUE(Settles(passes, 1)) << passes;
  sleep(stranger, false);
  sleep(logind, false);
  EXPECT_TRUE(Settles(passes, 2)) << passes;

  const auto state = [&](std::uint32_t value) {
    Emit(network, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
         "StateChanged", dbus::MakeTuple(value));
  };
  // Only the step into connected counts, not staying there.
  for (std::uint32_t value : {20u, 70u, 70u, 40u, 70u}) state(value);
  EXPECT_TRUE(Settles(passes, 4)) << passes;
}

TEST_F(WakeWatchTest, WithoutLogindOrNetworkManagerNothingFails) {
  std::atomic<int> passes = 0;
  EXPECT_TRUE(WatchWakeUps(Peer(), [&] { ++passes; }));
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace korvel::sync
