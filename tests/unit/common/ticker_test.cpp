/*
 * Checks a periodic timer that runs a callback on a thread of its own. The callbacks feed a
 * mutex-guarded counter on which the test thread waits, so most cases depend on ticks arriving and
 * not on exact timing. Fixed sleeps serve to show that no tick comes, after a reset, a destruction
 * or a stop. Each ticker is declared after the state its callback captures, so it is destroyed
 * before that state.
 */
#include "common/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper bound for slow machines: a wait returns as soon as its ticks are in, so a passing run
// does not spend this long.
constexpr auto kTickPatience = 30s;

// Counts ticks and lets the test wait for a number of them.
class TickCounter {
 public:
  void Tick() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) first_ = Clock::now();
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int count, std::chrono::milliseconds limit = kTickPatience) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping as well, so ticks that came before the call count
    // and none can be missed.
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  Clock::time_point First() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  Clock::time_point first_;
};

TEST(TickerTest, TicksRepeatedlyAfterEachPeriod) {
  TickCounter counter;
  const auto start = Clock::now();
  Ticker ticker(50ms, [&] { counter.Tick(); });
  ASSERT_TRUE(counter.WaitFor(3));
  // The bound is 5 ms below the period to leave some slack in the measurement.
  EXPECT_GE(counter.First() - start, 45ms);
}

TEST(TickerTest, ResetChangesThePeriodFromNow) {
  TickCounter counter;
  Ticker ticker(1h, [&] { counter.Tick(); });
  // The original hour far exceeds the 30 s wait, so ticks can arrive in time only if the new
  // period replaces the pending one.
  ticker.Reset(50ms);
  EXPECT_TRUE(counter.WaitFor(2));
}

TEST(TickerTest, ResetPostponesTheNextTick) {
  TickCounter counter;
  Ticker ticker(1000ms, [&] { counter.Tick(); });
  // Resetting well within the period keeps pushing the tick away.
  const auto until = Clock::now() + 1500ms;
  // The loop runs for 1500 ms, longer than the 1000 ms period, so a tick would fall inside it if
  // resetting did not restart the wait.
  while (Clock::now() < until) {
    ticker.Reset(1000ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_TRUE(counter.WaitFor(1));
}

TEST(TickerTest, DestructionStopsPromptlyAndForGood) {
  TickCounter counter;
  {
    Ticker fast(10ms, [&] { counter.Tick(); });
    ASSERT_TRUE(counter.WaitFor(1));
  }
  // Read after the destructor has returned: from here on no tick may start or still be running,
  // since the counter is about to be compared.
  const int afterDestruction = counter.Count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.Count(), afterDestruction);

  // A pending long period does not hold up the destructor.
  const auto start = Clock::now();
  {
    Ticker slow(1h, [] {});
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(TickerTest, StopFromItsOwnTickThenDestroy) {
  std::mutex mutex;
  std::condition_variable stopped;
  bool done = false;
  std::atomic<int> ticks = 0;
  std::atomic<Ticker*> self = nullptr;
  auto ticker = std::make_unique<Ticker>(10ms, [&] {
    ++ticks;
    while (self.load() == nullptr) std::this_thread::yield();
    // This runs on the ticker's own thread, so Stop must not wait for the current tick to finish;
    // it would be waiting for itself.
    self.load()->Stop();
    std::lock_guard lock(mutex);
    done = true;
    stopped.notify_all();
  });
  // The first tick may fire before this assignment, which is why the callback spins until the
  // pointer is set.
  self = ticker.get();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(stopped.wait_for(lock, kTickPatience, [&] { return done; }));
  }
  // The owner may drop the ticker as soon as the tick has stopped it.
  ticker.reset();
  // Five periods long, so a ticker that was still running would have raised the count above 1.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace korvel
