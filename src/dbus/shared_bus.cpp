/*
 * Opens each message bus on first demand, keeps the connection in a mutex-guarded slot and returns
 * that one until it is closed. A filter installed at opening turns traffic into calls of
 * Activity::Mark, which sets an atomic marker back to the current limit; TakeMark then uses that
 * mark up.
 */
#include "dbus/shared_bus.h"

#include <atomic>
#include <mutex>

namespace korvel::dbus {

namespace {

std::atomic<std::int64_t> idleLimit{kIdleLimit};
std::atomic<std::int64_t> activityMarker{kIdleLimit};

// Hooks run on GDBus's I/O thread; they only store into the marker and let every message pass.
GDBusMessage* SessionHook(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    Activity::Mark();
  }
  return message;
}

GDBusMessage* SystemHook(GDBusConnection*, GDBusMessage* message, gboolean, gpointer) {
  Activity::Mark();
  return message;
}

struct SharedBus {
  std::mutex mutex;
  Connection conn;
};

Result<Connection> Shared(SharedBus& shared, GBusType bus, GDBusMessageFilterFunction hook) {
  // Held while connecting, so that two first callers cannot open two connections.
  std::lock_guard lock(shared.mutex);
  if (shared.conn && !shared.conn.IsClosed()) return shared.conn;
  auto conn = Connection::OpenBus(bus);
  if (!conn) return conn;
  g_dbus_connection_add_filter(conn->get(), hook, nullptr, nullptr);
  shared.conn = *conn;
  return conn;
}

}  // namespace

Result<Connection> SessionBus() {
  // Never deleted, so the mutex outlives static destruction at exit.
  static SharedBus* shared = new SharedBus();
  return Shared(*shared, G_BUS_TYPE_SESSION, SessionHook);
}

Result<Connection> SystemBus() {
  static SharedBus* shared = new SharedBus();
  return Shared(*shared, G_BUS_TYPE_SYSTEM, SystemHook);
}

void Activity::Mark() { activityMarker.store(idleLimit.load()); }

std::int64_t Activity::Marker() { return activityMarker.load(); }

bool Activity::TakeMark(std::int64_t limit) {
  // A failed exchange overwrites `expected`, hence the copy. With limit 300 a marker of 300
  // becomes 299 and gives true; the next call gives false unless Mark has stored 300 again.
  std::int64_t expected = limit;
  return activityMarker.compare_exchange_strong(expected, limit - 1);
}

void Activity::SetLimit(std::int64_t limit) {
  idleLimit.store(limit);
  activityMarker.store(limit);
}

std::int64_t Activity::Limit() { return idleLimit.load(); }

}  // namespace korvel::dbus
