// What wakes the sync schedule: the quick trigger (switch changes, explicit requests, wake-ups),
// the login trigger queue (a while after start and after each login) and the periodic timer.
// Quick triggers coalesce: one waiting stands for any number asked for meanwhile, so asking never
// waits and never piles anything up, however often any program asks. The login queue holds at
// most kCapacity triggers and its senders wait while it is full; ticks that come while one is
// pending merge. The schedule waits on all three as one. Closing releases every waiting sender
// and makes later sends do nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace korvel::sync {

class Triggers {
 public:
  static constexpr std::size_t kCapacity = 10;
  enum class Kind { kQuick, kLogin, kTick };

  // Puts the quick trigger unless it is already waiting; never blocks.
  void Quick();
  void Login();
  void Tick();
  void Close();
  // Waits `delay`; false when the queues were closed first.
  bool SleepUnlessClosed(std::chrono::milliseconds delay);

  // The next trigger; when several are ready, any one of them.
  Kind Wait();
  // The same, or nullopt after `timeout`.
  std::optional<Kind> WaitFor(std::chrono::milliseconds timeout);

 private:
  void Put(std::size_t& pending);
  std::optional<Kind> TakeLocked();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool quick_ = false;
  std::size_t login_ = 0;
  bool tick_ = false;
  bool closed_ = false;
};

}  // namespace korvel::sync
