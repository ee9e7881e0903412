/*
 * Compares a D-Bus caller with the one program admitted for a call. The login client is recognised
 * by the connection that owns its well-known name, asked of the bus at each check; the control
 * centre is recognised by its executable path.
 */
#include "account/caller_check.h"

#include "common/log.h"
#include "common/numbered_errors.h"
#include "dbus/caller_lookup.h"

namespace korvel::account {

Result<std::string> NameOwner(const dbus::Connection& conn, std::string_view name) {
  return conn.CallTyped<std::string>(dbus::BusDaemon(), "GetNameOwner", std::string(name));
}

Status CheckLoginClient(const dbus::Connection& conn, const dbus::Sender& caller) {
  auto owner = NameOwner(conn, kLoginClientName);
  if (!owner) {
    KLOG_WARN("no owner of {}: {}", kLoginClientName, owner.error().Text());
    return Fail(ErrAccessForbidden);
  }
  // Both sides are unique connection names, so a second connection of the same program does not
  // match.
  if (*owner != caller.name) {
    KLOG_WARN("caller {} is not the login client {}", caller.name, *owner);
    return Fail(ErrAccessForbidden);
  }
  return {};
}

dbus::Reply<> CheckControlCenter(const dbus::Connection& conn, const dbus::Sender& caller) {
  auto exe = dbus::GetDbusSender(caller.name, conn);
  if (!exe) return std::unexpected(GenErrorByErr(exe.error()));
  if (*exe != kControlCenterPath) {
    KLOG_WARN("caller {} ({}) is not the control center", caller.name, *exe);
    return std::unexpected(GenErrorByErr(ErrAccessForbidden));
  }
  return {};
}

}  // namespace korvel::account
