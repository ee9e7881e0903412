/*
 * Runs Channel, a bounded queue between threads, through ordering, blocking, closing, timed
 * receives and capacity zero, where a send completes against a receive instead of a buffer slot. A
 * call expected to block runs in a std::async task, and its future is looked at twice: still
 * pending after kStillBlocked, then ready within kPatience once the main thread has received or
 * closed. The last test puts several producers and consumers on one channel and counts arrivals;
 * there the scope exits fix the order of joining and closing.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Long enough that a blocked call would have returned by then, even on a loaded machine; the
// positive waits use generous limits instead.
constexpr auto kStillBlocked = 100ms;
// A ceiling, not a delay: the waits that use it return as soon as the result is there, so the full
// time passes only when something hangs.
constexpr auto kPatience = 30s;

TEST(ChannelTest, HoldsUpToCapacityInOrder) {
  Channel<int> channel(3);
  EXPECT_TRUE(channel.TrySend(1));
  EXPECT_TRUE(channel.Send(2));
  EXPECT_TRUE(channel.TrySend(3));
  EXPECT_FALSE(channel.TrySend(4));
  EXPECT_EQ(channel.Size(), 3u);
  EXPECT_EQ(channel.Receive(), 1);
  EXPECT_EQ(channel.ReceiveFor(1ms), 2);
  EXPECT_EQ(channel.Receive(), 3);
  EXPECT_EQ(channel.Size(), 0u);
}

TEST(ChannelTest, ProducerWaitsWhileFull) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.Send(1));
  // The async policy matters. A deferred task would not start before get(), and wait_for would
  // then report deferred instead of timeout.
  auto second = std::async(std::launch::async, [&] { return channel.Send(2); });
  EXPECT_EQ(second.wait_for(kStillBlocked), std::future_status::timeout);
  // Taking the 1 frees the single slot, which lets the pending Send(2) queue its value and return
  // true.
  EXPECT_EQ(channel.Receive(), 1);
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(channel.Receive(), 2);
}

TEST(ChannelTest, CloseWakesWaitersAndLeftoversDrain) {
  // Two channels are needed because a receiver blocks on an empty one and a sender on a full one.
  Channel<int> empty(1);
  auto receiver = std::async(std::launch::async, [&] { return empty.Receive(); });
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  auto sender = std::async(std::launch::async, [&] { return full.Send(2); });
  EXPECT_EQ(receiver.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(sender.wait_for(kStillBlocked), std::future_status::timeout);

  empty.Close();
  full.Close();
  ASSERT_EQ(receiver.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(receiver.get(), std::nullopt);
  ASSERT_EQ(sender.wait_for(kPatience), std::future_status::ready);
  // The close ended this Send, not a free slot, so the 2 was not queued and the drain below yields
  // just the 1.
  EXPECT_FALSE(sender.get());

  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.Send(3));
  EXPECT_FALSE(full.TrySend(3));
  // What was queued before the close is still delivered, then the end.
  EXPECT_EQ(full.Receive(), 1);
  // On an open channel this call would block; closed and drained, it returns nullopt at once.
  EXPECT_EQ(full.Receive(), std::nullopt);
  EXPECT_EQ(full.ReceiveFor(1ms), std::nullopt);
}

TEST(ChannelTest, CapacityZeroIsARendezvous) {
  Channel<int> channel(0);
  // There is no slot to put the value in and no receiver waiting, so a send that may not block has
  // to fail.
  EXPECT_FALSE(channel.TrySend(1));
  auto sender = std::async(std::launch::async, [&] { return channel.Send(5); });
  // Send returns only once a receiver has taken the value.
  EXPECT_EQ(sender.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(channel.Receive(), 5);
  ASSERT_EQ(sender.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(sender.get());
}

TEST(ChannelTest, RendezvousCutByCloseFailsAndDeliversNothing) {
  Channel<int> channel(0);
  auto sender = std::async(std::launch::async, [&] { return channel.Send(5); });
  EXPECT_EQ(sender.wait_for(kStillBlocked), std::future_status::timeout);
  channel.Close();
  ASSERT_EQ(sender.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  // A failed Send must not hand its value over afterwards.
  EXPECT_EQ(channel.Receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveForTimesOutOrTakesWhatArrives) {
  Channel<int> channel(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.ReceiveFor(150ms), std::nullopt);
  // The bound sits 10 ms below the requested wait, so it catches an early return without failing
  // on small timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

  std::jthread late([&] {
    std::this_thread::sleep_for(50ms);
    channel.Send(9);
  });
  // The value comes after about 50 ms and ends the wait then, long before the limit.
  EXPECT_EQ(channel.ReceiveFor(kPatience), 9);
}

TEST(ChannelTest, EveryValueArrivesExactlyOnceUnderContention) {
  for (const std::size_t capacity : {0u, 1u, 8u}) {
    Channel<int> channel(capacity);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    // One counter per value. Producer p sends p * 500 to p * 500 + 499, so four producers cover 0
    // to 1999 without overlap; a lost value leaves a 0 and a doubled one a 2.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> delivered = 0;
    {
      // The nesting is the shutdown order. Leaving the inner block joins the producers, so their
      // sends are over before Close; leaving the outer one joins the consumers, whose loops end on
      // the nullopt of a closed, drained channel. Without Close that join would hang, and an
      // earlier Close would make sends fail.
      std::vector<std::jthread> consumers;
      for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
          while (auto v = channel.Receive()) seen[*v]++;
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
          // p is captured by value because the loop variable changes while the thread runs.
          producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
              if (channel.Send(p * kPerProducer + i)) delivered++;
            }
          });
        }
      }
      channel.Close();
    }
    EXPECT_EQ(delivered, kProducers * kPerProducer) << capacity;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], 1) << "value " << i << ", capacity " << capacity;
    }
  }
}

}  // namespace
}  // namespace korvel
