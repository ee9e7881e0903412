/*
 * Carries the application cloud's outgoing calls and signals on the session bus. DoLogin
 * introduces this service to the login client and may then ask for authorization, whose result
 * comes back separately through the daemon's OnAuthorized. The other functions forward a switch or
 * announce LoginState, and failures are handed back as a Status.
 */
#include "axcloud/core.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/log.h"
#include "common/settings.h"

namespace korvel::axcloud {

namespace {

// A reply that carries values means the peer is not the login client we speak to.
Status CallWithoutValues(const dbus::Connection& conn, const char* method,
                         const dbus::Variant& params) {
  // The reply's type is judged below: "()" is the empty tuple, so a "(s)" reply to Register fails
  // with "Register replied with values (s)".
  auto reply = conn.Call(kLoginClient, method, params, nullptr);
  if (!reply) return std::unexpected(reply.error());
  if (reply->Type() != "()") {
    return Fail(std::string(method) + " replied with values " + reply->Type());
  }
  return {};
}

}  // namespace

Status DoLogin(const dbus::Connection& conn, bool assumeLoggedIn,
               const std::function<bool()>& isLoggedIn) {
  if (!conn) {
    KLOG_ERROR("axcloud login session bus connect failed: {}", "no connection");
    return Fail("no session bus connection");
  }
  const config::AXCloudConf& conf = config::GetAXCloudConf();
  const auto start = std::chrono::steady_clock::now();
  // Register comes before Authorize and tells the login client the bus name, path and interface of
  // this service; if it fails, authorization is not requested.
  auto registered =
      CallWithoutValues(conn, "Register",
                        dbus::MakeTuple(conf.AXCloudClientID, std::string(kBusName),
                                        std::string(kObjectPath), std::string(kInterface)));
  KLOG_WARN("register costs: {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  if (!registered) {
    KLOG_ERROR("axcloud login client bus register failed: {}", registered.error().Text());
    return registered;
  }
  // With assumeLoggedIn set the function is not called, so Daemon::Login can pass null; otherwise
  // a null function counts as not logged in.
  const bool loggedIn = assumeLoggedIn || (isLoggedIn && isLoggedIn());
  // Being logged out is no error: the service stays registered and the call succeeds without
  // Authorize.
  if (!loggedIn) return {};
  auto authorized = CallWithoutValues(
      conn, "Authorize",
      dbus::MakeTuple(conf.AXCloudClientID, conf.AXCloudScope,
                      conf.AXCloudServerAddr + "/oauth/callback", conf.AXCloudState));
  if (!authorized) {
    KLOG_ERROR("axcloud login client bus authorized failed: {}", authorized.error().Text());
    return authorized;
  }
  return {};
}

Status DoSyncSwitcherSet(const dbus::Connection& conn, const std::string& name, bool on) {
  try {
    auto reply = conn.Call(kSyncDaemon, "SwitcherSet", dbus::MakeTuple(name, on), "()");
    if (!reply) {
      KLOG_ERROR("Failed call sync SwitcherSet error:[{}]", reply.error().Text());
      return std::unexpected(reply.error());
    }
  } catch (const std::exception& e) {
    // Part of the exchange between the two switch records; it must never take this call down.
    std::printf("recover...:%s\n", e.what());
    return Fail(e.what());
  }
  return {};
}

Status EmitLoginState(const dbus::Connection& conn, const std::string& vordaId,
                      const std::string& uid) {
  // The signal goes out on the account object's path, not on kObjectPath, so listeners have to
  // watch the account object.
  return conn.EmitSignal(kAccountPath, kAccountInterface, "LoginState",
                         dbus::MakeTuple(kLoginStateIn, vordaId, uid));
}

Status EmitLogoutState(const dbus::Connection& conn) {
  // There is no uid here, so a listener must look at the state before it reads a third argument.
  return conn.EmitSignal(kAccountPath, kAccountInterface, "LoginState",
                         dbus::MakeTuple(kLoginStateOut, std::string()));
}

}  // namespace korvel::axcloud
