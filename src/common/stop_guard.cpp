/*
 * Counts the live StopGuard objects in one process-wide record, so that WaitNone can sleep until
 * the count is zero or the time limit passes.
 */
#include "common/stop_guard.h"

#include <condition_variable>
#include <mutex>

namespace korvel {

namespace {

struct Guards {
  std::mutex mutex;
  std::condition_variable none;
  int count = 0;
};

// Never destroyed: guards may end on other threads while the process exits.
Guards& State() {
  static auto* guards = new Guards();
  return *guards;
}

}  // namespace

StopGuard::StopGuard() {
  Guards& guards = State();
  std::lock_guard lock(guards.mutex);
  ++guards.count;
}

StopGuard::~StopGuard() {
  Guards& guards = State();
  std::lock_guard lock(guards.mutex);
  if (--guards.count == 0) guards.none.notify_all();
}

bool StopGuard::WaitNone(std::chrono::milliseconds limit) {
  Guards& guards = State();
  std::unique_lock lock(guards.mutex);
  // Testing the count under the lock handles spurious wakeups and returns at once when no guard
  // exists.
  return guards.none.wait_for(lock, limit, [&] { return guards.count == 0; });
}

}  // namespace korvel
