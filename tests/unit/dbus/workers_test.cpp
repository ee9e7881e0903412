#include "dbus/workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvel::dbus {
namespace {

using namespace std::chrono_literals;

// Tasks that can only finish together need a thread each at once.
TEST(WorkersTest, TasksWaitingForEachOtherAllRunThenIdleThreadsGo) {
  // Never destroyed: its threads may still be leaving when the test ends.
  static Workers* workers = new Workers(200ms);
  constexpr int kTasks = 40;
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  int met = 0;
  for (int i = 0; i < kTasks; ++i) {
    workers->Submit([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return arrived >= kTasks; })) ++met;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return met == kTasks; }));
  }
  EXPECT_GE(workers->Threads(), static_cast<std::size_t>(kTasks));

  // Idle threads are reused rather than multiplied.
  std::this_thread::sleep_for(20ms);
  const std::size_t before = workers->Threads();
  for (int i = 0; i < 10; ++i) {
    std::mutex m;
    std::condition_variable done;
    bool ran = false;
    workers->Submit([&] {
      std::lock_guard lock(m);
      ran = true;
      done.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return ran; }));
  }
  EXPECT_LE(workers->Threads(), before);

  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       workers->Threads() > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(workers->Threads(), 0u);
}

}  // namespace
}  // namespace korvel::dbus
