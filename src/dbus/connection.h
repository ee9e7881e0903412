// A bus connection as a value, with the few operations the programs use. Calls are synchronous,
// made from workers or the main thread (never from the bus thread), with explicit time-outs.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "common/dbus_error.h"
#include "common/error.h"
#include "dbus/gobject_ptr.h"
#include "dbus/variant.h"

namespace korvel::dbus {

// The default time-out of outgoing calls.
inline constexpr std::chrono::milliseconds kCallTimeout{25'000};

// Where a call goes.
struct ObjectRef {
  std::string destination;
  std::string path;
  std::string interface;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(GObjectPtr<GDBusConnection> conn) : conn_(std::move(conn)) {}

  // A new private connection to the bus at `address` (registered with the bus), without hooks.
  static Result<Connection> Open(const std::string& address);
  // A new private connection to the session or system bus (G_BUS_TYPE_*), without hooks.
  static Result<Connection> OpenBus(GBusType bus);

  GDBusConnection* get() const { return conn_.get(); }
  explicit operator bool() const { return static_cast<bool>(conn_); }
  bool IsClosed() const;
  void Close() const;
  std::string UniqueName() const;

  // Calls `method`; `params` is a tuple or empty; the reply is checked against `replyType` when
  // given. A failure carries the D-Bus error name (remote, or mapped from a local failure) and
  // the error's text.
  std::expected<Variant, DBusError> CallForReply(
      const ObjectRef& target, std::string_view method, const Variant& params,
      const char* replyType, std::chrono::milliseconds timeout = kCallTimeout) const;
  // The same with the failure as an Error holding the text the peer sent.
  Result<Variant> Call(const ObjectRef& target, std::string_view method, const Variant& params,
                       const char* replyType,
                       std::chrono::milliseconds timeout = kCallTimeout) const;

  // Typed call: the arguments are encoded by their codecs; R is void, one type, or a std::tuple
  // for several reply values.
  template <typename R = void, typename... A>
  Result<R> CallTyped(const ObjectRef& target, std::string_view method, const A&... args) const;

  // Asks the bus daemon to route messages matching `rule` to this connection.
  Status AddMatch(const std::string& rule) const;

  Status EmitSignal(const std::string& path, const std::string& interface,
                    const std::string& member, const Variant& body) const;

 private:
  GObjectPtr<GDBusConnection> conn_;
};

// The bus daemon itself, for its own methods.
inline ObjectRef BusDaemon() {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
}

namespace detail {
template <typename R>
struct ReplyOf {
  static std::string Signature() { return "(" + SignatureOf<R>() + ")"; }
  static R Decode(const Variant& reply) {
    return std::get<0>(VariantCodec<std::tuple<R>>::From(reply.get()));
  }
};
template <>
struct ReplyOf<void> {
  static std::string Signature() { return "()"; }
  static void Decode(const Variant&) {}
};
template <typename... Ts>
struct ReplyOf<std::tuple<Ts...>> {
  static std::string Signature() { return SignatureOf<std::tuple<Ts...>>(); }
  static std::tuple<Ts...> Decode(const Variant& reply) {
    return VariantCodec<std::tuple<Ts...>>::From(reply.get());
  }
};
}  // namespace detail

template <typename R, typename... A>
Result<R> Connection::CallTyped(const ObjectRef& target, std::string_view method,
                                const A&... args) const {
  const std::string replyType = detail::ReplyOf<R>::Signature();
  auto reply = Call(target, method, MakeTuple(args...), replyType.c_str());
  if (!reply) return std::unexpected(reply.error());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return detail::ReplyOf<R>::Decode(*reply);
  }
}

}  // namespace korvel::dbus
