/*
 * Keeps one system-bus connection for the process and makes typed calls to the helper over it.
 * Init has to succeed first; each call then gets the connection through HelperConn and passes a
 * failure on as its own result.
 */
#include "dbus/helper_client.h"

#include <cstdlib>
#include <mutex>

#include "common/env_config.h"
#include "dbus/hardware_variant.h"
#include "dbus/shared_bus.h"

namespace korvel::helper_client {

namespace {

std::mutex connMutex;
dbus::Connection helperConn;  // empty until Init succeeded

// Returns a copy, so the lock is not held while a helper call is under way.
Result<dbus::Connection> HelperConn() {
  std::lock_guard lock(connMutex);
  if (!helperConn) return Fail("uninitialized connection");
  return helperConn;
}

}  // namespace

dbus::ObjectRef HelperObject() {
  return {"com.korvel.sync.Helper", "/com/korvel/sync/Helper", "com.korvel.sync.Helper"};
}

Status Init() {
  // Server addresses are fixed once, before anything in the process can make a server call.
  config::InitEnv();
  std::lock_guard lock(connMutex);
  // A repeated Init keeps the first connection. After a failure helperConn is still empty, so Init
  // can be tried again.
  if (helperConn) return {};
  auto conn = dbus::SystemBus();
  if (!conn) return Fail(conn.error());
  helperConn = *conn;
  return {};
}

Result<Hardware> GetHardware() {
  auto conn = HelperConn();
  if (!conn) return Fail(conn.error());
  auto hw = conn->CallTyped<Hardware>(HelperObject(), "GetHardware");
  if (!hw) return hw;
  // Replaces whatever name the helper sent with the one from this process's environment.
  const char* user = std::getenv("USER");
  hw->Username = user ? user : "";
  return hw;
}

Status ConfirmPrivacy(const std::string& key) {
  auto conn = HelperConn();
  if (!conn) return Fail(conn.error());
  return conn->CallTyped<void>(HelperObject(), "ConfirmPrivacy", key);
}

Result<bool> HasConfirmPrivacy(const std::string& key) {
  auto conn = HelperConn();
  if (!conn) return Fail(conn.error());
  return conn->CallTyped<bool>(HelperObject(), "HasConfirmPrivacy", key);
}

Result<std::string> QOVID() {
  auto conn = HelperConn();
  if (!conn) return Fail(conn.error());
  return conn->CallTyped<std::string>(HelperObject(), "QOVID");
}

}  // namespace korvel::helper_client
