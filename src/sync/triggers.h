// What wakes the sync schedule: the quick trigger (switch changes, explicit requests, wake-ups),
// the login trigger queue (a while after start and after each login), the periodic timer and the
// end of the minimum gap between passes. Quick triggers coalesce: one waiting stands for any
// number asked for meanwhile, so asking never waits and never piles anything up, however often
// any program asks. The login queue holds at most kCapacity triggers and its senders wait while
// it is full; ticks that come while one is pending merge, and so do gap ends. The schedule waits
// on all of them as one, a gap end included: the wait ends when it comes, without polling.
// Closing releases every waiting sender and makes later sends do nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace korvel::sync {

class Triggers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 10;
  enum class Kind { kQuick, kLogin, kTick, kGapEnd };

  // Puts the quick trigger unless it is already waiting; never blocks.
  void Quick();
  void Login();
  void Tick();
  // Puts a trigger that becomes ready at `end` (a pass asked for inside the minimum gap, or one
  // that must follow the last pass); never blocks. With one already pending, the earlier of the
  // two stays: a pass that comes too soon asks again. A gap end that is due when any other
  // trigger is taken goes with it, since that pass serves both.
  void GapEnd(Clock::time_point end);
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
  // Waits for the next trigger until `deadline`, for ever without one.
  std::optional<Kind> WaitUntil(std::optional<Clock::time_point> deadline);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool quick_ = false;
  std::size_t login_ = 0;
  bool tick_ = false;
  std::optional<Clock::time_point> gapEnd_;
  bool closed_ = false;
};

}  // namespace korvel::sync
