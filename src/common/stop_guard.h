// Work that a stop by signal lets finish: a keyring write, or a session renewal between the
// server's new token and the keyring. The signal watcher (and the idle exit) wait for every
// StopGuard to end, but never longer than kStopWait: a keyring that hangs cannot keep the
// process from stopping.
#pragma once

#include <chrono>

namespace korvel {

inline constexpr std::chrono::seconds kStopWait{2};

class StopGuard {
 public:
  StopGuard();
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

  // Waits until no StopGuard exists or `limit` has passed; false when some still exist.
  static bool WaitNone(std::chrono::milliseconds limit);
};

}  // namespace korvel
