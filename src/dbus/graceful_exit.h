// The idle-exit watcher: ends a process that has seen no counted D-Bus message for the idle
// limit's worth of ticks, when its condition agrees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/channel.h"
#include "dbus/shared_bus.h"

namespace korvel::dbus {

struct IdleOptions {
  std::int64_t limit = kIdleLimit;
  std::chrono::milliseconds tick{1000};
};

// Starts the watcher and returns its unbuffered queue at once. When the watcher decides to exit
// it sends 1 on the queue (waiting until someone takes it) and ends. Without a condition the
// answer is always yes. The options are for tests; the programs take the defaults.
std::shared_ptr<Channel<int>> GracefulExit(std::function<bool()> condition = nullptr,
                                           IdleOptions options = {});

}  // namespace korvel::dbus
