// Who may call what: the checks the account service (and the application cloud's authorization
// callback) make on a caller before acting for it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/service_spec.h"

namespace korvel::account {

// The desktop's login client, the only program that hands sessions over.
inline constexpr std::string_view kLoginClientName = "com.korvel.korvelid.Client";
// The control centre, the only program that manages the account.
inline constexpr std::string_view kControlCenterPath = "/usr/bin/zvk-control-center";

// The unique name of the connection owning `name`, from the bus daemon.
Result<std::string> NameOwner(const dbus::Connection& conn, std::string_view name);

// Admits only the connection that owns the login client's name now; ErrAccessForbidden for any
// other caller, and also when nobody owns it or the bus cannot say.
Status CheckLoginClient(const dbus::Connection& conn, const dbus::Sender& caller);

// Admits only the control centre's executable. A failed lookup is answered with its numbered
// error (7500), any other program with ErrAccessForbidden (7503), both in the numbered form.
dbus::Reply<> CheckControlCenter(const dbus::Connection& conn, const dbus::Sender& caller);

}  // namespace korvel::account
