/*
 * Carries signals from GDBus callbacks into a channel that a watcher reads. The signal callback
 * and the "closed" handler each own a heap-allocated shared_ptr to the channel, which keeps it
 * alive while either is registered; ReleaseQueue frees that pointer when GLib drops the
 * registration.
 */
#include "dbus/signal_queue.h"

#include "dbus/bus_thread.h"

namespace korvel::dbus {

namespace {

// GDBus reads null as "match anything"; an empty string would be compared literally.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void DeliverSignal(GDBusConnection*, const char* sender, const char* path, const char* interface,
                   const char* member, GVariant* body, gpointer data) {
  (*static_cast<std::shared_ptr<SignalChannel>*>(data))
      ->TrySend({sender ? sender : "", path ? path : "", interface ? interface : "",
                 member ? member : "", Variant::Borrow(body)});
}

void CloseQueue(GDBusConnection*, gboolean, GError*, gpointer data) {
  (*static_cast<std::shared_ptr<SignalChannel>*>(data))->Close();
}

void ReleaseQueue(gpointer data) { delete static_cast<std::shared_ptr<SignalChannel>*>(data); }

}  // namespace

std::shared_ptr<SignalChannel> SubscribeSignals(const Connection& conn, const SignalFilter& filter,
                                                std::size_t capacity) {
  auto queue = std::make_shared<SignalChannel>(capacity);
  // GDBus delivers signals to the main context of the subscribing thread, so this has to run on
  // the bus thread.
  BusThread::Instance().Invoke([&] {
    g_dbus_connection_signal_subscribe(conn.get(), nullptr, OrNull(filter.interface),
                                       OrNull(filter.member), OrNull(filter.path), nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, DeliverSignal,
                                       new std::shared_ptr<SignalChannel>(queue), ReleaseQueue);
    g_signal_connect_data(
        conn.get(), "closed", G_CALLBACK(CloseQueue), new std::shared_ptr<SignalChannel>(queue),
        [](gpointer data, GClosure*) { ReleaseQueue(data); }, G_CONNECT_DEFAULT);
  });
  // A connection that closed before the handler was attached does not emit "closed" again, so the
  // queue is closed here.
  if (conn.IsClosed()) queue->Close();
  return queue;
}

}  // namespace korvel::dbus
