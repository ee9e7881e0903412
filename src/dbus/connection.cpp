/*
 * Wraps GDBus connections in blocking operations that report failures as values. Open and OpenBus
 * create a connection; Call and CallTyped both end in CallForReply, which checks names, sends, and
 * turns a GError into a D-Bus error name and text. A Connection may be empty, and the methods here
 * test for that before they use the handle.
 */
#include "dbus/connection.h"

#include <future>

#include "dbus/bus_thread.h"

namespace korvel::dbus {

namespace {
constexpr auto kClientFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
}  // namespace

Result<Connection> Connection::Open(const std::string& address) {
  // Made from the bus thread so that the connection's own notifications ("closed") are
  // delivered there; the connecting itself runs on a GLib thread and is waited for here.
  std::promise<Result<Connection>> opened;
  // The lambda may capture locals by reference because Open blocks on the future until the
  // callback has set the result. On the bus thread itself that wait would block the loop that has
  // to run the callback.
  BusThread::Instance().Post([&] {
    g_dbus_connection_new_for_address(
        address.c_str(), kClientFlags, nullptr, nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
          GErrorPtr err;
          GDBusConnection* conn = g_dbus_connection_new_for_address_finish(res, OutPtr(err));
          auto* result = static_cast<std::promise<Result<Connection>>*>(data);
          if (conn == nullptr) {
            result->set_value(Fail(GErrorText(err.get())));
          } else {
            result->set_value(Connection(GObjectPtr<GDBusConnection>::Adopt(conn)));
          }
        },
        &opened);
  });
  return opened.get_future().get();
}

Result<Connection> Connection::OpenBus(GBusType bus) {
  GErrorPtr err;
  GCharPtr address(g_dbus_address_get_for_bus_sync(bus, nullptr, OutPtr(err)));
  if (!address) return Fail(GErrorText(err.get()));
  return Open(address.get());
}

// An empty Connection counts as closed, so callers need no separate null test.
bool Connection::IsClosed() const { return !conn_ || g_dbus_connection_is_closed(conn_.get()); }

void Connection::Close() const {
  // Blocks until the connection is closed. The outcome is discarded, so closing twice has no
  // effect the caller sees.
  if (conn_) g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
}

std::string Connection::UniqueName() const {
  const char* name = conn_ ? g_dbus_connection_get_unique_name(conn_.get()) : nullptr;
  return name ? name : "";
}

std::expected<Variant, DBusError> Connection::CallForReply(
    const ObjectRef& target, std::string_view method, const Variant& params, const char* replyType,
    std::chrono::milliseconds timeout) const {
  // Reported under a D-Bus error name, so callers handle a missing connection like a failure sent
  // by a peer.
  if (!conn_)
    return std::unexpected(DBusError{"org.freedesktop.DBus.Error.Disconnected", "no connection"});
  const std::string member(method);
  // GDBus refuses malformed names without an error to report; say which it was.
  if ((!target.destination.empty() && !g_dbus_is_name(target.destination.c_str())) ||
      !g_variant_is_object_path(target.path.c_str()) ||
      (!target.interface.empty() && !g_dbus_is_interface_name(target.interface.c_str())) ||
      !g_dbus_is_member_name(member.c_str())) {
    return std::unexpected(DBusError{
        "org.freedesktop.DBus.Error.InvalidArgs",
        "not a valid destination, object path, interface or member: " + target.destination + " " +
            target.path + " " + target.interface + "." + member});
  }
  GErrorPtr err;
  // A null reply type accepts a reply of any type. With "(u)" given, a peer that answers "(s)"
  // makes the call fail and reply null.
  GVariant* reply = g_dbus_connection_call_sync(
      conn_.get(), target.destination.empty() ? nullptr : target.destination.c_str(),
      target.path.c_str(), target.interface.empty() ? nullptr : target.interface.c_str(),
      member.c_str(), params.get(), replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, OutPtr(err));
  if (reply == nullptr) {
    // Only an error sent by a peer carries a D-Bus name. A local failure, such as a time-out, has
    // none, so a name is encoded from the GError's domain and code.
    GCharPtr name(g_dbus_error_get_remote_error(err.get()));
    if (!name) name.reset(g_dbus_error_encode_gerror(err.get()));
    return std::unexpected(DBusError{name.get(), GErrorText(err.get())});
  }
  return Variant(reply);
}

Result<Variant> Connection::Call(const ObjectRef& target, std::string_view method,
                                 const Variant& params, const char* replyType,
                                 std::chrono::milliseconds timeout) const {
  auto reply = CallForReply(target, method, params, replyType, timeout);
  if (!reply) return Fail(reply.error().message);
  return std::move(*reply);
}

Status Connection::AddMatch(const std::string& rule) const {
  // Waits for the daemon's empty reply "()", so a malformed rule is reported to the caller.
  auto reply = CallTyped<void>(BusDaemon(), "AddMatch", rule);
  if (!reply) return Fail(reply.error());
  return {};
}

Status Connection::EmitSignal(const std::string& path, const std::string& interface,
                              const std::string& member, const Variant& body) const {
  if (!conn_) return Fail("no connection");
  GErrorPtr err;
  // The null destination makes the signal a broadcast. Success means that the message was queued,
  // not that a peer has received it.
  if (!g_dbus_connection_emit_signal(conn_.get(), nullptr, path.c_str(), interface.c_str(),
                                     member.c_str(), body.get(), OutPtr(err))) {
    return Fail(GErrorText(err.get()));
  }
  return {};
}

}  // namespace korvel::dbus
