// The schedule's trigger queues: bounded, senders wait for room, closing releases them.
#include "sync/triggers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace korvel::sync
