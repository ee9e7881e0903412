/*
 * Registers a method table with GDBus and answers its calls from worker threads. A call arrives in
 * OnMethod on the bus thread, goes to AnswerOnWorker, is run by RunCall and ends in a ReplySink
 * that sends the outcome. GDBus, the running calls and the InterfaceExport share one State, whose
 * count of running calls lets the destructor wait until the last one is done.
 */
#include "dbus/object_export.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "dbus/bus_thread.h"
#include "dbus/gobject_ptr.h"
#include "dbus/workers.h"

namespace korvel::dbus {

// Held by shared_ptr from several sides, so it outlives the export object for as long as a call
// still needs it. The method table is filled before registration and not changed afterwards, so it
// is read without the mutex; the mutex guards only the running count.
struct InterfaceExport::State {
  std::string interface;
  std::map<std::string, MethodSpec, std::less<>> methods;

  std::mutex mutex;
  std::condition_variable done;
  int running = 0;

  // Bus thread: hands the call to a worker of its own.
  static void OnMethod(GDBusConnection*, const char* sender, const char*, const char*,
                       const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer data) {
    // Copies the shared_ptr out of the registration's user data, so the call has its own hold on
    // the state even if the interface is unregistered meanwhile.
    auto state = *static_cast<std::shared_ptr<State>*>(data);
    auto it = state->methods.find(method);
    if (it == state->methods.end()) {  // GDBus checks names against the same table
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    {
      // Counted here on the bus thread, before the worker starts, so a destructor that has
      // unregistered the interface cannot miss a call that is handed over but not yet running.
      std::lock_guard lock(state->mutex);
      ++state->running;
    }
    // The done callback captures state, and that keeps the MethodSpec behind it->second alive
    // while the worker uses it.
    AnswerOnWorker(state->interface, it->second,
                   MethodCall{sender ? sender : "", Variant::Borrow(params)},
                   InvocationReply(invocation), [state] {
                     // Notifies while holding the mutex, so the waiting destructor cannot go on
                     // before this callback has finished with the count.
                     std::lock_guard lock(state->mutex);
                     if (--state->running == 0) state->done.notify_all();
                   });
  }
};

namespace {

// GDBus wants the interface as introspection data: made from the method table, so names and
// argument types are checked against exactly what the handlers decode.
std::string InterfaceXml(const std::string& interface, const std::vector<MethodSpec>& methods) {
  GCharPtr name(g_markup_escape_text(interface.c_str(), -1));
  return "<node>\n  <interface name=\"" + std::string(name.get()) + "\">\n" + MethodsXml(methods) +
         "  </interface>\n</node>\n";
}

}  // namespace

CallOutcome RunCall(const std::string& interface, const MethodSpec& spec, const MethodCall& call) {
  // The lambda turns an exception into an error result, so handler failures of either kind leave
  // through the code below and do not unwind into the worker.
  Reply<Variant> result = [&]() -> Reply<Variant> {
    try {
      return spec.invoke(call);
    } catch (const std::exception& e) {
      KLOG_ERROR("method {}.{} broke: {}", interface, spec.name, e.what());
      return std::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed", e.what()});
    }
  }();
  if (result) return std::move(*result);
  // A plain Error has no D-Bus name, so it gets one: a failing method Get on interface a.b is
  // answered with the error a.b.Get.
  if (const Error* e = result.error().AsError()) {
    return std::unexpected(DBusError{interface + "." + spec.name, e->Text()});
  }
  return std::unexpected(*result.error().AsDBusError());
}

// Error texts may quote outside bytes (a corrupt file's parse message); the message is a D-Bus
// string like any other.
ReplySink InvocationReply(GDBusMethodInvocation* invocation) {
  // The returned sink must be called exactly once: the g_dbus_method_invocation_return functions
  // consume the invocation's reference, and the captured pointer is dead afterwards.
  return [invocation](const CallOutcome& outcome) {
    if (outcome) {
      g_dbus_method_invocation_return_value(invocation, outcome->get());
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, outcome.error().name.c_str(),
                                                 ValidUtf8(outcome.error().message).c_str());
    }
  };
}

ReplySink MessageReply(GDBusConnection* conn, GDBusMessage* message) {
  // Both objects are referenced by the sink, because it runs later on a worker, when the caller's
  // own pointers may be gone.
  auto call = GObjectPtr<GDBusMessage>::Ref(message);
  auto on = GObjectPtr<GDBusConnection>::Ref(conn);
  return [call, on](const CallOutcome& outcome) {
    if ((g_dbus_message_get_flags(call.get()) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) {
      return;
    }
    GDBusMessage* reply = outcome ? g_dbus_message_new_method_reply(call.get())
                                  : g_dbus_message_new_method_error_literal(
                                        call.get(), outcome.error().name.c_str(),
                                        ValidUtf8(outcome.error().message).c_str());
    // Only a success needs a body set; the error constructor has already put the text into the
    // message.
    if (outcome) g_dbus_message_set_body(reply, outcome->get());
    g_dbus_connection_send_message(on.get(), reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
  };
}

void AnswerOnWorker(std::string interface, const MethodSpec& spec, MethodCall call, ReplySink reply,
                    std::function<void()> done) {
  const bool submitted =
      Workers::Instance().Submit([interface, spec = &spec, call = std::move(call), reply, done] {
        reply(RunCall(interface, *spec, call));
        // Runs after the reply has been handed over, so a destructor waiting on the count also
        // waits for the answer.
        done();
      });
  if (submitted) return;
  KLOG_ERROR("method {}.{} refused: no thread can be started for it", interface, spec.name);
  reply(std::unexpected(DBusError{"org.freedesktop.DBus.Error.LimitsExceeded",
                                  "no thread can be started for the call"}));
  done();
}

Result<std::unique_ptr<InterfaceExport>> InterfaceExport::Export(const Connection& conn,
                                                                 const std::string& path,
                                                                 const std::string& interface,
                                                                 std::vector<MethodSpec> methods) {
  if (!conn) return Fail("no bus connection");
  GErrorPtr err;
  const std::string xml = InterfaceXml(interface, methods);
  // OutPtr's temporary stores the error into err at the end of this statement, so err can be read
  // from the next line on.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), OutPtr(err));
  if (node == nullptr) return Fail("bad introspection data: " + GErrorText(err.get()));
  std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> nodeOwner(
      node, g_dbus_node_info_unref);

  auto state = std::make_shared<State>();
  state->interface = interface;
  // The pair's key is copied from m.name before its value is moved from m. With a duplicate name
  // the first entry stays.
  for (MethodSpec& m : methods) state->methods.emplace(m.name, std::move(m));

  static const GDBusInterfaceVTable kVTable = {State::OnMethod, nullptr, nullptr, {}};
  unsigned id = 0;
  // GDBus delivers calls in the main context of the thread that registers the object, so
  // registering here is what brings OnMethod to the bus thread. The heap-allocated shared_ptr is
  // GDBus's own hold on the state, deleted by the callback when the registration goes.
  BusThread::Instance().Invoke([&] {
    id = g_dbus_connection_register_object(
        conn.get(), path.c_str(), node->interfaces[0], &kVTable, new std::shared_ptr<State>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }, OutPtr(err));
  });
  if (id == 0) return Fail(GErrorText(err.get()));

  std::unique_ptr<InterfaceExport> exported(new InterfaceExport());
  exported->conn_ = conn;
  exported->id_ = id;
  exported->state_ = std::move(state);
  return exported;
}

InterfaceExport::~InterfaceExport() {
  // Unregistering comes first, so that the count can only fall while waiting. A method handler
  // must not destroy its own export: its call stays counted until the handler returns, and the
  // wait would not end.
  BusThread::Instance().Invoke([&] { g_dbus_connection_unregister_object(conn_.get(), id_); });
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->running == 0; });
}

Result<std::unique_ptr<InterfaceExport>> ExportIntrospection(const Connection& conn,
                                                             const std::string& path,
                                                             std::string document) {
  std::vector<MethodSpec> methods;
  methods.push_back(Method(
      "Introspect", [document = std::move(document)]() -> Reply<std::string> { return document; }));
  return InterfaceExport::Export(conn, path, "org.freedesktop.DBus.Introspectable",
                                 std::move(methods));
}

Result<std::uint32_t> RequestName(const Connection& conn, const std::string& name,
                                  std::uint32_t flags) {
  // A refused name is still a successful result here, for example code 3, so the caller has to
  // compare the code with kNameReplyPrimaryOwner.
  return conn.CallTyped<std::uint32_t>(BusDaemon(), "RequestName", name, flags);
}

}  // namespace korvel::dbus
