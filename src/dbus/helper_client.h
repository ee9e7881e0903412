// The daemon's client of the system helper com.korvel.sync.Helper on the system bus.
#pragma once

#include <string>

#include "common/error.h"
#include "common/hardware_record.h"
#include "dbus/connection.h"

namespace korvel::helper_client {

// The helper's object.
dbus::ObjectRef HelperObject();

// Establishes the server-address settings, then takes the shared system-bus connection for the
// helper calls (once). Every call below fails with "uninitialized connection" until this worked.
Status Init();

// The machine's record from the helper, with Username from USER (empty when unset).
Result<Hardware> GetHardware();

Status ConfirmPrivacy(const std::string& key);
Result<bool> HasConfirmPrivacy(const std::string& key);

// The machine's device identifier, which the helper registers with the account server on first
// use.
Result<std::string> QOVID();

}  // namespace korvel::helper_client
