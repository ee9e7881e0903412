// Re-reads the session in the sync and account services whenever any object of the session bus
// announces a new "UserData" property (the application-cloud service does after a login or a
// logout).
#pragma once

#include <functional>

#include "common/error.h"

namespace korvel::dbus {

// Subscribes on the shared session connection and starts the watcher task, which calls
// `syncNotify` then `accountNotify` for each such announcement until the connection closes.
Status Monitor(std::function<void()> syncNotify, std::function<void()> accountNotify);

}  // namespace korvel::dbus
