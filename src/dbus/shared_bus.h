// The process's shared session-bus and system-bus connections, and the activity marker that their
// message hooks feed for the idle-exit watcher.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "dbus/connection.h"

namespace korvel::dbus {

// Quiet one-second ticks before the idle-exit condition is consulted.
inline constexpr std::int64_t kIdleLimit = 300;

// The shared session-bus connection (from DBUS_SESSION_BUS_ADDRESS), made on first use and made
// again when it has been closed. Every incoming message except signals and every outgoing
// message counts as activity.
Result<Connection> SessionBus();
// The same for the system bus (DBUS_SYSTEM_BUS_ADDRESS); every message counts, both ways.
Result<Connection> SystemBus();

// The activity marker: a counted message stores the idle limit into it.
class Activity {
 public:
  static void Mark();
  static std::int64_t Marker();
  // Lowers the marker by one when it still holds `limit`; true when it did, that is when a
  // counted message arrived since the previous call.
  static bool TakeMark(std::int64_t limit);
  // The limit the hooks store; the idle-exit watcher sets it (tests shorten it).
  static void SetLimit(std::int64_t limit);
  static std::int64_t Limit();
};

}  // namespace korvel::dbus
