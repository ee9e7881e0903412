#include "dbus/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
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
    ASSERT_TRUE(workers->Submit([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return arrived >= kTasks; })) ++met;
      cv.notify_all();
    }));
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
    ASSERT_TRUE(workers->Submit([&] {
      std::lock_guard lock(m);
      ran = true;
      done.notify_all();
    }));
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

// A refused thread drops only the task that needed it, and the supply keeps working.
TEST(WorkersTest, AThreadThatCannotStartDropsOnlyItsTask) {
  static Workers* workers = new Workers(10s);
  // Shared with the threads, which may still be leaving a task when the test ends.
  struct State {
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int ran = 0;
    bool lastRan = false;
  };
  auto state = std::make_shared<State>();
  workers->SetThreadStarter([state](std::function<void()> run) {
    if (state->refuse) throw std::system_error(EAGAIN, std::generic_category());
    Workers::DetachedThread(std::move(run));
  });
  const auto blocking = [state] {
    std::unique_lock lock(state->mutex);
    ++state->ran;
    state->cv.notify_all();
    state->cv.wait(lock, [&] { return state->release; });
  };
  ASSERT_TRUE(workers->Submit(blocking));
  {
    std::unique_lock lock(state->mutex);
    ASSERT_TRUE(state->cv.wait_for(lock, 10s, [&] { return state->ran == 1; }));
  }
  state->refuse = true;
  EXPECT_FALSE(workers->Submit(blocking));  // the only thread is busy and no other can start
  EXPECT_EQ(workers->Threads(), 1u);

  state->refuse = false;
  {
    std::lock_guard lock(state->mutex);
    state->release = true;
  }
  state->cv.notify_all();
  ASSERT_TRUE(workers->Submit([state] {
    std::lock_guard lock(state->mutex);
    state->lastRan = true;
    state->cv.notify_all();
  }));
  std::unique_lock lock(state->mutex);
  EXPECT_TRUE(state->cv.wait_for(lock, 10s, [&] { return state->lastRan; }));
  EXPECT_EQ(state->ran, 1);  // the refused task never ran
}

}  // namespace
}  // namespace korvel::dbus
