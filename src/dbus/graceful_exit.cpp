/*
 * Counts idle ticks down on a detached thread and signals the exit through a channel.
 */
#include "dbus/graceful_exit.h"

#include <thread>

#include "common/log.h"

namespace korvel::dbus {

std::shared_ptr<Channel<int>> GracefulExit(std::function<bool()> condition, IdleOptions options) {
  if (!condition) condition = [] { return true; };
  auto exitQueue = std::make_shared<Channel<int>>(0);
  Activity::SetLimit(options.limit);
  std::thread([exitQueue, condition = std::move(condition), options] {
    std::int64_t countdown = options.limit;
    for (;;) {
      if (Activity::TakeMark(options.limit)) countdown = options.limit;
      if (countdown >= 0) --countdown;
      // With limit 3 and no marks the condition is asked on the third pass. A refusal lets the
      // count fall to -1, so it is not asked again before a mark.
      if (countdown == 0 && condition()) break;
      std::this_thread::sleep_for(options.tick);
    }
    KLOG_DEBUG("no D-Bus activity for {} ticks, exiting", options.limit);
    exitQueue->Send(1);
  }).detach();
  return exitQueue;
}

}  // namespace korvel::dbus
