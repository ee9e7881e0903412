// Calls of the application cloud to its peers on the session bus: the desktop's login client,
// the settings-sync service, and the account signal LoginState.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "dbus/connection.h"

namespace korvel::axcloud {

inline constexpr const char* kBusName = "com.korvel.axcloud.Daemon";
inline constexpr const char* kObjectPath = "/com/korvel/axcloud/Daemon";
inline constexpr const char* kInterface = "com.korvel.axcloud.Daemon";

// The desktop's login client.
inline constexpr const char* kLoginClientName = "com.korvel.korvelid.Client";
inline const dbus::ObjectRef kLoginClient{kLoginClientName, "/com/korvel/korvelid/Client",
                                          "com.korvel.korvelid.Client"};

// The account object, on which the application cloud announces LoginState.
inline constexpr const char* kAccountPath = "/com/korvel/korvelid";
inline constexpr const char* kAccountInterface = "com.korvel.korvelid";
inline constexpr const char* kAccountBusName = "com.korvel.korvelid";

inline const dbus::ObjectRef kSyncDaemon{"com.korvel.sync.Daemon", "/com/korvel/sync/Daemon",
                                         "com.korvel.sync.Daemon"};

// LoginState values.
inline constexpr std::int32_t kLoginStateIn = 1;
inline constexpr std::int32_t kLoginStateOut = 2;

// Registers this service with the login client and, when the account is logged in (assumed, or
// else asked through `isLoggedIn`), asks it to authorize. Either call replying with values is a
// failure.
Status DoLogin(const dbus::Connection& conn, bool assumeLoggedIn,
               const std::function<bool()>& isLoggedIn);

// Forwards a switch to the settings-sync service's SwitcherSet.
Status DoSyncSwitcherSet(const dbus::Connection& conn, const std::string& name, bool on);

// LoginState(1, vordaId, uid) on the account object, plain arguments.
Status EmitLoginState(const dbus::Connection& conn, const std::string& vordaId,
                      const std::string& uid);
// LoginState(2, "") on the account object.
Status EmitLogoutState(const dbus::Connection& conn);

}  // namespace korvel::axcloud
