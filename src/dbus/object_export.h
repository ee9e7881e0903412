// Exporting one interface of an object on its own: for an object that builds its own surface
// (its own Properties interface, a hand-made introspection document) instead of the whole-service
// frame of DBusProxy. Every call, also to org.freedesktop.DBus.Properties and Introspectable when
// exported this way, runs on a worker and is answered from there; GDBus's built-in handling of
// those interfaces does not apply to a path where they are exported explicitly.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/service_spec.h"

namespace korvel::dbus {

class InterfaceExport {
 public:
  // Registers `interface` on `path` with `methods`; GDBus checks method names and argument types
  // against them before a call reaches a handler. A handler's plain Error goes out as the error
  // named "<interface>.<method>", a DBusError as it stands.
  static Result<std::unique_ptr<InterfaceExport>> Export(const Connection& conn,
                                                         const std::string& path,
                                                         const std::string& interface,
                                                         std::vector<MethodSpec> methods);
  // Unregisters the interface and waits for its running calls.
  ~InterfaceExport();
  InterfaceExport(const InterfaceExport&) = delete;
  InterfaceExport& operator=(const InterfaceExport&) = delete;

  struct State;  // what GDBus and running calls share

 private:
  InterfaceExport() = default;

  Connection conn_;
  unsigned id_ = 0;
  std::shared_ptr<State> state_;
};

// Exports org.freedesktop.DBus.Introspectable on `path`, answering `document`.
Result<std::unique_ptr<InterfaceExport>> ExportIntrospection(const Connection& conn,
                                                             const std::string& path,
                                                             std::string document);

// The bus daemon's RequestName; its reply code (1: primary owner, 3: exists, ...).
inline constexpr std::uint32_t kNameFlagDoNotQueue = 4;
inline constexpr std::uint32_t kNameReplyPrimaryOwner = 1;
Result<std::uint32_t> RequestName(const Connection& conn, const std::string& name,
                                  std::uint32_t flags);

// What a call is answered with: the reply tuple, or the error.
using CallOutcome = std::expected<Variant, DBusError>;
// Sends a call's outcome to its caller.
using ReplySink = std::function<void(const CallOutcome&)>;

// Runs `spec` for `call`: its reply tuple, or its error (a plain Error named
// "<interface>.<method>"; a handler that throws gives org.freedesktop.DBus.Error.Failed). Called
// on a worker.
CallOutcome RunCall(const std::string& interface, const MethodSpec& spec, const MethodCall& call);

// Answers through the GDBus invocation of a registered object (whose reference it takes over).
ReplySink InvocationReply(GDBusMethodInvocation* invocation);
// Answers the method call `message` on `conn` directly (unless the caller expects no reply).
ReplySink MessageReply(GDBusConnection* conn, GDBusMessage* message);

// RunCall on a worker of its own, its outcome to `reply`, then `done` there. When no thread can
// be had (the system's task limit), the call is answered at once with
// org.freedesktop.DBus.Error.LimitsExceeded, the refusal is logged and `done` runs here; the
// service keeps serving. `done` must keep `spec` alive.
void AnswerOnWorker(std::string interface, const MethodSpec& spec, MethodCall call, ReplySink reply,
                    std::function<void()> done);

}  // namespace korvel::dbus
