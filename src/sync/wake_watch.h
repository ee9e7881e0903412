// Quick settings passes at the moments they matter: when the machine wakes from sleep (logind's
// PrepareForSleep(false)) and when the network comes back (NetworkManager's global state reaching
// connected). A wake-up while NetworkManager says the network is not connected waits for that
// return instead. Only the current owners of those names on the system bus are listened to;
// without them the daemon runs as before.
#pragma once

#include <cstdint>
#include <functional>

#include "common/error.h"
#include "dbus/connection.h"

namespace korvel::sync {

inline constexpr const char* kLogindName = "org.freedesktop.login1";
inline constexpr const char* kNetworkManagerName = "org.freedesktop.NetworkManager";
// NetworkManager's NM_STATE_CONNECTED_GLOBAL.
inline constexpr std::uint32_t kNetworkConnectedGlobal = 70;

// Listens on `systemBus` for the life of the connection, each source on a task of its own, and
// runs `trigger` there on every wake-up (unless it waits for the network) and every return of
// the network. Asks nothing of NetworkManager on the calling thread. Fails only when the bus
// refuses the subscriptions.
Status WatchWakeUps(const dbus::Connection& systemBus, std::function<void()> trigger);

}  // namespace korvel::sync
