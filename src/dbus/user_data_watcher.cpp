/*
 * Turns PropertiesChanged signals that carry a new "UserData" value into two callbacks. Monitor
 * asks the bus daemon to route the signals, subscribes a queue to them and starts a task that
 * filters and notifies; it returns once that task is started. Failures in these steps come back as
 * its Status.
 */
#include "dbus/user_data_watcher.h"

#include <memory>

#include "common/log.h"
#include "common/recovery_guard.h"
#include "dbus/shared_bus.h"
#include "dbus/signal_queue.h"

namespace korvel::dbus {

namespace {

constexpr std::size_t kQueueCapacity = 10;

// The changed-properties map of a PropertiesChanged body, when it holds "UserData".
std::optional<Variant> ChangedUserData(const Variant& body) {
  // The standard body is (interface name, changed map, invalidated names), so the map is child 1.
  // A name listed only as invalidated does not count.
  if (g_variant_n_children(body.get()) < 2) return std::nullopt;
  Variant changed(g_variant_get_child_value(body.get(), 1));
  if (!g_variant_is_of_type(changed.get(), G_VARIANT_TYPE("a{sv}"))) return std::nullopt;
  // The null type accepts a value of any type, already unboxed from its "v".
  Variant value(g_variant_lookup_value(changed.get(), "UserData", nullptr));
  if (!value) return std::nullopt;
  return value;
}

}  // namespace

Status Monitor(std::function<void()> syncNotify, std::function<void()> accountNotify) {
  auto conn = SessionBus();
  if (!conn) {
    KLOG_ERROR("dbus_conn.SessionBus fail err={}", conn.error().Text());
    return Fail(conn.error());
  }
  if (auto st = conn->AddMatch(
          "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'");
      !st) {
    return st;
  }

  // The bus thread never waits: when the watcher lags ten signals behind, the next is dropped.
  auto queue = SubscribeSignals(
      *conn, {.interface = "org.freedesktop.DBus.Properties", .member = "PropertiesChanged"},
      kQueueCapacity);

  const bool started = GoGuarded(
      "session.Monitor fail",
      [queue, syncNotify = std::move(syncNotify), accountNotify = std::move(accountNotify)] {
        // The loop, and with it the task, ends when Receive yields nothing.
        while (auto signal = queue->Receive()) {
          auto userData = ChangedUserData(signal->body);
          if (!userData) continue;
          KLOG_DEBUG("UserData changed: {}", userData->Print());
          // Calling an empty std::function would throw, so either callback may be left out.
          if (syncNotify) syncNotify();
          if (accountNotify) accountNotify();
        }
      });
  if (!started) return Fail("cannot start the UserData watcher");
  return {};
}

}  // namespace korvel::dbus
