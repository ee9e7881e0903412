// What wakes the sync schedule: the quick trigger queue (switch changes, explicit requests), the
// login trigger queue (a while after start and after each login) and the periodic timer. The
// two queues hold at most kCapacity triggers each and their senders wait while they are full;
// ticks that come while one is pending merge. The schedule waits on all three as one. Closing
// releases every waiting sender and makes later sends do nothing.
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
  std::size_t quick_ = 0;
  std::size_t login_ = 0;
  bool tick_ = false;
  bool closed_ = false;
};

}  // namespace korvel::sync
