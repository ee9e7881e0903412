// The schedule's triggers: quick ones coalesce, the login queue is bounded and its senders wait
// for room, closing releases them, a gap end comes at its moment. The wake-ups from the system
// bus: after sleep and when the network returns, from their owners only.
#include "sync/triggers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dbus/connection.h"
#include "support/test_env.h"
#include "support/wait_for.h"
#include "sync/wake_watch.h"

namespace korvel::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncTriggers, QuickTriggersCoalesceAndAFullLoginQueueHoldsItsSender) {
  Triggers triggers;
  // However often a pass is asked for while one request waits, one pass comes of it, and no
  // caller waits.
  for (int i = 0; i < 1000; ++i) triggers.Quick();
  for (size_t i = 0; i < Triggers::kCapacity; ++i) triggers.Login();
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    triggers.Login();
    sent = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent);
  // The quick trigger comes first.
  EXPECT_EQ(triggers.Wait(), Triggers::Kind::kQuick);
  EXPECT_FALSE(sent);
  // Taking a login trigger makes room for the waiting sender.
  EXPECT_EQ(triggers.Wait(), Triggers::Kind::kLogin);
  sender.join();
  EXPECT_TRUE(sent);
  for (size_t i = 0; i < Triggers::kCapacity; ++i) {
    EXPECT_EQ(triggers.Wait(), Triggers::Kind::kLogin);
  }
  // A quick trigger asked for after the last was taken is a new one.
  triggers.Quick();
  EXPECT_EQ(triggers.WaitFor(1s), Triggers::Kind::kQuick);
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

// A pass asked for inside the minimum gap waits for the gap's end: however many ask, one
// trigger comes, not before its moment, and the earliest end asked for is the one kept.
TEST(SyncTriggers, AGapEndComesOnceAtItsMoment) {
  Triggers triggers;
  const auto asked = Triggers::Clock::now();
  triggers.GapEnd(asked + 300ms);
  triggers.GapEnd(asked + 1h);
  triggers.GapEnd(asked + 300ms);
  EXPECT_EQ(triggers.WaitFor(10s), Triggers::Kind::kGapEnd);
  EXPECT_GE(Triggers::Clock::now() - asked, 300ms);
  EXPECT_FALSE(triggers.WaitFor(50ms));

  // An earlier end replaces a later one; an end already past is ready at once.
  triggers.GapEnd(Triggers::Clock::now() + 1h);
  triggers.GapEnd(Triggers::Clock::now() - 1ms);
  EXPECT_EQ(triggers.WaitFor(10s), Triggers::Kind::kGapEnd);
  EXPECT_FALSE(triggers.WaitFor(50ms));
}

TEST(SyncTriggers, AGapEndWakesTheScheduleAndGoesWithTheNextPassOnceDue) {
  Triggers triggers;
  // The schedule waits with nothing pending; a gap end put meanwhile must end that wait at its
  // moment, without any other trigger.
  auto waited = std::async(std::launch::async, [&] { return triggers.Wait(); });
  // Either order must work; this one, the schedule already asleep, is the one a missed wake-up
  // would hang.
  std::this_thread::sleep_for(100ms);
  triggers.GapEnd(Triggers::Clock::now() + 100ms);
  const bool woke = waited.wait_for(10s) == std::future_status::ready;
  if (!woke) triggers.Quick();  // releases the schedule, so that the test can end
  EXPECT_TRUE(woke);
  EXPECT_EQ(waited.get(), Triggers::Kind::kGapEnd);

  // A due gap end is served by whatever pass comes first; one not yet due stays for its moment.
  triggers.GapEnd(Triggers::Clock::now() - 1ms);
  triggers.Tick();
  EXPECT_EQ(triggers.WaitFor(10s), Triggers::Kind::kTick);
  EXPECT_FALSE(triggers.WaitFor(50ms));
  triggers.GapEnd(Triggers::Clock::now() + 200ms);
  triggers.Quick();
  EXPECT_EQ(triggers.WaitFor(10s), Triggers::Kind::kQuick);
  EXPECT_EQ(triggers.WaitFor(10s), Triggers::Kind::kGapEnd);

  // Closed, the schedule is asked for nothing more.
  triggers.Close();
  triggers.GapEnd(Triggers::Clock::now() - 1ms);
  EXPECT_FALSE(triggers.WaitFor(50ms));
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

// NetworkManager's state as a filter on its connection: Properties.Get of "State" is answered
// with `state`, or never while `silent` is set.
class NetworkManagerState {
 public:
  explicit NetworkManagerState(const dbus::Connection& conn) : conn_(conn) {
    filter_ =
        g_dbus_connection_add_filter(conn_.get(), &NetworkManagerState::Filter, this, nullptr);
  }
  ~NetworkManagerState() { g_dbus_connection_remove_filter(conn_.get(), filter_); }

  std::atomic<std::uint32_t> state = 70;
  std::atomic<bool> silent = false;

 private:
  static GDBusMessage* Filter(GDBusConnection* conn, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    auto* fake = static_cast<NetworkManagerState*>(self);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_member(message), "Get") != 0) {
      return message;
    }
    if (!fake->silent) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply,
                              g_variant_new("(v)", g_variant_new_uint32(fake->state.load())));
      g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    g_object_unref(message);
    return nullptr;
  }

  dbus::Connection conn_;
  guint filter_ = 0;
};

// NetworkManager that never answers must not hold up whoever starts the watch.
TEST_F(WakeWatchTest, ANetworkManagerThatHangsDoesNotHoldTheStart) {
  const dbus::Connection network = Peer(kNetworkManagerName);
  NetworkManagerState fake(network);
  fake.silent = true;
  std::atomic<int> passes = 0;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WatchWakeUps(Peer(), [&] { ++passes; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// After a resume the network is seldom back: the pass waits for it rather than failing.
TEST_F(WakeWatchTest, AWakeUpWithoutTheNetworkWaitsForItsReturn) {
  const dbus::Connection logind = Peer(kLogindName);
  const dbus::Connection network = Peer(kNetworkManagerName);
  NetworkManagerState fake(network);
  std::atomic<int> passes = 0;
  ASSERT_TRUE(WatchWakeUps(Peer(), [&] { ++passes; }));
  const auto wake = [&] {
    Emit(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         dbus::MakeTuple(false));
  };
  // Connected at the wake-up: a pass at once.
  wake();
  EXPECT_TRUE(Settles(passes, 1)) << passes;
  // Not connected: nothing until the network is back, then one pass.
  fake.state = 20;
  wake();
  EXPECT_TRUE(Settles(passes, 1)) << passes;
  fake.state = 70;
  Emit(network, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "StateChanged",
       dbus::MakeTuple(std::uint32_t{70}));
  EXPECT_TRUE(Settles(passes, 2)) << passes;
}

}  // namespace
}  // namespace korvel::sync
