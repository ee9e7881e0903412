/*
 * Exports one service object on a bus connection and sends its signals and property changes.
 * SetupDBus gathers the service's tables in a Registration, registers them with GDBus, adds a
 * message filter and claims the bus name; Unexport undoes this. An incoming call first meets
 * Filter, which gives a well-typed method call to a worker and answers a property call itself;
 * what it declines goes on to GDBus and the callbacks on the bus thread. propMutex_ keeps property
 * values and their signals in step, stateMutex_ guards what SetupDBus records, and a count of
 * running calls lets Unexport wait for the workers.
 */
#include "dbus/dbus_proxy.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "dbus/bus_thread.h"
#include "dbus/call_monitor.h"
#include "dbus/object_export.h"
#include "dbus/workers.h"

namespace korvel::dbus {

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
// Makes the daemon refuse a taken name at once instead of putting this connection in the queue for
// it.
constexpr guint32 kNameDoNotQueue = 4;
constexpr guint32 kNamePrimaryOwner = 1;

}  // namespace

// What GDBus holds for the interfaces of an exported object (the service's, its further ones,
// Properties and Introspectable); shared with running calls.
struct DBusProxy::Registration {
  struct Members {
    std::map<std::string, MethodSpec, std::less<>> methods;
    std::vector<PropertySpec> properties;
    // Maps a name to its position in properties. A position stays valid when the vector
    // reallocates, which a pointer would not.
    std::map<std::string, std::size_t, std::less<>> propertyIndex;
  };
  // Not owned. Unexport, which the proxy's destructor runs, clears live and waits for running
  // calls before the proxy goes away.
  DBusProxy* proxy;
  std::string path;
  std::string xml;
  std::map<std::string, Members, std::less<>> interfaces;
  // Cleared by Unexport; property reads on GDBus's I/O thread hold the lock while they run.
  std::mutex liveMutex;
  bool live = true;

  void Add(const std::string& name, std::vector<MethodSpec> methods,
           std::vector<PropertySpec> properties) {
    // Adding to an interface that is already present extends its tables; for a method name given
    // twice, emplace keeps the first.
    Members& members = interfaces[name];
    for (MethodSpec& m : methods) members.methods.emplace(m.name, std::move(m));
    for (PropertySpec& p : properties) {
      // The size before the push_back is the position the property is about to take, so these two
      // steps must stay in this order: the first property gets 0, the next 1.
      members.propertyIndex.emplace(p.name, members.properties.size());
      members.properties.push_back(std::move(p));
    }
  }

  // The user data is a heap-allocated shared_ptr, one for each registration and one for the
  // filter. From borrows the object for the length of a callback; Share takes a reference for work
  // that outlives it.
  static Registration& From(gpointer data) {
    return **static_cast<std::shared_ptr<Registration>*>(data);
  }
  static std::shared_ptr<Registration> Share(gpointer data) {
    return *static_cast<std::shared_ptr<Registration>*>(data);
  }

  // Bus thread: a method call the filter below did not take; hands it to a worker of its own,
  // which answers it.
  static void OnMethod(GDBusConnection*, const char* sender, const char*, const char* interface,
                       const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer data) {
    // The completion callback below captures this reference, so the registration lasts until the
    // call has ended, even if GDBus drops its own before then.
    auto reg = Share(data);
    // GDBus checks names against the same tables; neither lookup fails.
    const MethodSpec* spec = nullptr;
    if (const auto members = reg->interfaces.find(interface); members != reg->interfaces.end()) {
      const auto it = members->second.methods.find(method);
      if (it != members->second.methods.end()) spec = &it->second;
    }
    if (spec == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    // Counted before the hand-over, so Unexport cannot see zero while the call is still on its way
    // to a worker.
    reg->proxy->CallStarted();
    AnswerOnWorker(interface, *spec, MethodCall{sender ? sender : "", Variant::Borrow(params)},
                   InvocationReply(invocation), [reg] { reg->proxy->CallEnded(); });
  }

  // The method `method` of `interface`, when its in-arguments have the type of `params`.
  const MethodSpec* MethodFor(const char* interface, const char* method, GVariant* params) const {
    // D-Bus lets a method call omit its interface. Such a call is not matched here and is left to
    // GDBus.
    if (interface == nullptr || method == nullptr) return nullptr;
    const auto members = interfaces.find(std::string_view(interface));
    if (members == interfaces.end()) return nullptr;
    const auto it = members->second.methods.find(std::string_view(method));
    if (it == members->second.methods.end()) return nullptr;
    const MethodSpec& spec = it->second;
    // spec.in lists the argument types without parentheses, so "su" is compared as "(su)". A
    // message without a body matches only a method that takes no arguments.
    const std::string in = "(" + spec.in + ")";
    const bool matches = params == nullptr
                             ? spec.in.empty()
                             : g_variant_is_of_type(params, G_VARIANT_TYPE(in.c_str()));
    return matches ? &spec : nullptr;
  }

  // A Properties call's reply value, or its error.
  struct PropertiesAnswer {
    Variant value;
    const char* errorName = nullptr;
    const char* errorText = nullptr;
  };

  // Get, GetAll or Set with arguments of the declared types. Reads only take the property lock
  // for a copy.
  PropertiesAnswer AnswerProperties(const char* method, GVariant* params) const {
    // The arguments of Get, GetAll and Set all start with the interface name. The caller must have
    // checked the types, because the children are read here without a test.
    Variant iface(g_variant_get_child_value(params, 0));
    const auto members = interfaces.find(VariantCodec<std::string>::From(iface.get()));
    if (members == interfaces.end()) {
      return {{}, "org.freedesktop.DBus.Error.UnknownInterface", "no such interface"};
    }
    const Members& own = members->second;
    if (g_strcmp0(method, "GetAll") == 0) {
      VariantMap all;
      {
        // One lock covers the whole loop, so the reply is a consistent snapshot: SetProp changes
        // fields under the same mutex. The getters therefore run with it held.
        std::lock_guard lock(proxy->propMutex_);
        for (const PropertySpec& p : own.properties) all.emplace(p.name, p.get());
      }
      return {MakeTuple(all)};
    }
    Variant nameValue(g_variant_get_child_value(params, 1));
    auto it = own.propertyIndex.find(g_variant_get_string(nameValue.get(), nullptr));
    // Tested before Set, so setting an undeclared property reports PropertyNotFound, while setting
    // a declared one reports ReadOnly.
    if (it == own.propertyIndex.end()) {
      return {{}, "org.freedesktop.DBus.Properties.Error.PropertyNotFound", "no such property"};
    }
    if (g_strcmp0(method, "Set") == 0) {
      return {{}, "org.freedesktop.DBus.Properties.Error.ReadOnly", "property is read-only"};
    }
    Variant value;
    {
      std::lock_guard lock(proxy->propMutex_);
      value = own.properties[it->second].get();
    }
    // A D-Bus reply body is a tuple, so the single value is wrapped in one.
    return {MakeTuple(value)};
  }

  // Bus thread: the Properties calls that the filter below left to GDBus (arguments of other
  // types than the declared ones, which GDBus refuses before this).
  static void OnProperties(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                           gpointer data) {
    // Takes no liveMutex: Unexport unregisters the object on the bus thread, where this runs, so
    // the two cannot overlap.
    const PropertiesAnswer answer = From(data).AnswerProperties(method, params);
    if (answer.errorName != nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, answer.errorName, answer.errorText);
    } else {
      g_dbus_method_invocation_return_value(invocation, answer.value.get());
    }
  }

  // GDBus's I/O thread, for every message the connection receives. Calls to this object's
  // methods and properties with arguments of the declared types are taken here, as GDBus takes
  // Peer.Ping, instead of going through the bus thread first: a method goes to a worker, a
  // property read (a copy under the property lock) is answered at once. Anything else goes on
  // unchanged, to GDBus and the registered object, which answer it as the declaration says.
  static GDBusMessage* Filter(GDBusConnection* conn, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    // Filters also see outgoing messages. Returning the message passes it on unchanged, together
    // with its ownership.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    auto& shared = *static_cast<std::shared_ptr<Registration>*>(data);
    Registration& reg = *shared;
    // Each exported object adds its own filter to the connection, so calls for other paths are
    // left for theirs.
    if (g_strcmp0(g_dbus_message_get_path(message), reg.path.c_str()) != 0) return message;
    const char* interface = g_dbus_message_get_interface(message);
    const char* method = g_dbus_message_get_member(message);
    GVariant* params = g_dbus_message_get_body(message);
    if (g_strcmp0(interface, kPropertiesInterface) != 0) {
      const MethodSpec* spec = reg.MethodFor(interface, method, params);
      if (spec == nullptr) return message;
      // Held from the test of live to the end of the hand-over. Unexport either clears live first,
      // and the call goes on to GDBus, or finds the call already counted and waits for it.
      std::lock_guard lock(reg.liveMutex);
      if (!reg.live) return message;
      reg.proxy->CallStarted();
      const char* sender = g_dbus_message_get_sender(message);
      AnswerOnWorker(
          interface, *spec,
          MethodCall{sender ? sender : "", params ? Variant::Borrow(params) : MakeTuple()},
          MessageReply(conn, message), [reg = shared] { reg->proxy->CallEnded(); });
      // The filter owns the message it is given. Returning null tells GDBus that it was consumed,
      // so the reference must be dropped here.
      g_object_unref(message);
      return nullptr;
    }
    // Set is taken here too, although it can only end in an error. Another member of Properties
    // has no declared type and is passed on.
    const char* declared = g_strcmp0(method, "Get") == 0      ? "(ss)"
                           : g_strcmp0(method, "GetAll") == 0 ? "(s)"
                           : g_strcmp0(method, "Set") == 0    ? "(ssv)"
                                                              : nullptr;
    if (declared == nullptr || params == nullptr ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE(declared))) {
      return message;
    }
    // Locks nest as liveMutex, then propMutex_ inside AnswerProperties. Emitting nests propMutex_,
    // then stateMutex_. New code must keep that order to avoid a deadlock.
    std::lock_guard lock(reg.liveMutex);
    if (!reg.live) return message;
    const PropertiesAnswer answer = reg.AnswerProperties(method, params);
    MessageReply(conn, message)(
        answer.errorName != nullptr
            ? CallOutcome(std::unexpected(DBusError{answer.errorName, answer.errorText}))
            : CallOutcome(answer.value));
    g_object_unref(message);
    return nullptr;
  }

  static void OnIntrospect(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    // This is the text from which SetupDBus parsed the node, so callers read the same declaration
    // that GDBus checks calls against.
    g_dbus_method_invocation_return_value(invocation, MakeTuple(From(data).xml).get());
  }
};

DBusProxy::DBusProxy() = default;

DBusProxy::~DBusProxy() { Unexport(); }

// The steps run from the inside out: tables, registered objects, filter, bus name, monitor. A
// failure returns at once and leaves the earlier steps in place; each has been recorded by then,
// so Unexport can undo them.
Status DBusProxy::SetupDBus(const Connection& conn, DBusCore& core) {
  if (!conn) return Fail("no bus connection");
  const std::string interface = core.GetDBusInterface();
  const std::string path = core.GetDBusPath();
  const std::string busName = core.GetDBusName();

  auto reg = std::make_shared<Registration>();
  reg->proxy = this;
  reg->path = path;
  ServiceSpec spec = core.MakeDBusSpec();
  // Generated before the moves below empty the tables of spec.
  reg->xml = IntrospectionXml(busName, interface, spec);
  std::map<std::string, std::string> propertyInterfaces;
  std::vector<std::string> methodInterfaces = {interface};
  for (InterfaceSpec& more : spec.moreInterfaces) {
    // Among the further interfaces, the first to declare a property name keeps it, since emplace
    // does not overwrite. The names are copied here because Add then takes the tables.
    for (const PropertySpec& p : more.properties) propertyInterfaces.emplace(p.name, more.name);
    methodInterfaces.push_back(more.name);
    reg->Add(more.name, std::move(more.methods), std::move(more.properties));
  }
  // The service's own interface wins for a name declared twice.
  for (const PropertySpec& p : spec.properties) propertyInterfaces[p.name] = interface;
  reg->Add(interface, std::move(spec.methods), std::move(spec.properties));

  GErrorPtr err;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(reg->xml.c_str(), OutPtr(err));
  if (node == nullptr) return Fail("bad introspection data: " + GErrorText(err.get()));
  // GDBus takes its own reference to each interface it registers, so the node can be released when
  // this function returns.
  std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> nodeOwner(
      node, g_dbus_node_info_unref);

  {
    // Recorded before the first registration, so Unexport has the connection even if a later step
    // fails. core_ stays unset for now, which keeps signals from going out.
    std::lock_guard lock(stateMutex_);
    interface_ = interface;
    propertyInterfaces_ = std::move(propertyInterfaces);
    path_ = path;
    registeredOn_ = conn;
  }

  // The methods of each interface, then Properties, then Introspectable, each registered on its
  // own on the path.
  static const GDBusInterfaceVTable kMethods = {Registration::OnMethod, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable kProperties = {
      Registration::OnProperties, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable kIntrospect = {
      Registration::OnIntrospect, nullptr, nullptr, {}};
  std::vector<std::pair<const char*, const GDBusInterfaceVTable*>> steps;
  for (const std::string& name : methodInterfaces) steps.emplace_back(name.c_str(), &kMethods);
  steps.emplace_back(kPropertiesInterface, &kProperties);
  steps.emplace_back(kIntrospectableInterface, &kIntrospect);
  for (const auto& [name, vtable] : steps) {
    unsigned id = 0;
    // GDBus delivers an object's calls in the main context of the thread that registered it, hence
    // the bus thread. Invoke has to finish before id is read.
    BusThread::Instance().Invoke([&] {
      id = g_dbus_connection_register_object(
          conn.get(), path.c_str(), g_dbus_node_info_lookup_interface(node, name), vtable,
          new std::shared_ptr<Registration>(reg),
          [](gpointer data) { delete static_cast<std::shared_ptr<Registration>*>(data); },
          OutPtr(err));
    });
    if (id == 0) return Fail(GErrorText(err.get()));
    // Stored one at a time: if the third interface fails, the first two ids are already there for
    // Unexport.
    std::lock_guard lock(stateMutex_);
    registrationIds_.push_back(id);
  }

  // Added after the objects, so a call that the filter passes on finds them registered.
  const unsigned filterId = g_dbus_connection_add_filter(
      conn.get(), Registration::Filter, new std::shared_ptr<Registration>(reg),
      [](gpointer data) { delete static_cast<std::shared_ptr<Registration>*>(data); });
  {
    std::lock_guard lock(stateMutex_);
    registration_ = reg;
    filterId_ = filterId;
  }

  // Claimed only once calls can be answered, since clients may call as soon as the name appears.
  // Only reply 1 is accepted; 3, the name has another owner, fails, and so does 4, this connection
  // owns it already.
  auto reply = conn.CallTyped<std::uint32_t>(BusDaemon(), "RequestName", busName, kNameDoNotQueue);
  if (!reply || *reply != kNamePrimaryOwner) {
    if (!reply) KLOG_WARN("RequestName {} failed: {}", busName, reply.error().Text());
    return Fail(fmt::format("name '{}' has exists", busName));
  }

  {
    // Setting core_ marks the object as exported: from here on Emit and SignalEmit send.
    std::lock_guard lock(stateMutex_);
    conn_ = conn;
    core_ = &core;
    busName_ = busName;
  }
  // Connecting the monitor waits on the bus; the frame's lock is not held meanwhile.
  auto monitor = DbusCallMonitor(conn, core);
  std::lock_guard lock(stateMutex_);
  monitor_ = std::move(monitor);
  return {};
}

bool DBusProxy::Exported() const {
  std::lock_guard lock(stateMutex_);
  return core_ != nullptr;
}

Connection DBusProxy::Conn() const {
  std::lock_guard lock(stateMutex_);
  return conn_;
}

void DBusProxy::Emit(const std::string& name, const Variant& value) {
  // Takes the lock that SetProp holds, so the signals of both go out one after another.
  std::lock_guard lock(propMutex_);
  EmitLocked(name, value);
}

// The caller must hold propMutex_, which keeps signals in the order of the changes. The target is
// copied under stateMutex_ and the signal sent after its release. Before export the change is
// dropped silently, though SetProp has still stored the value.
void DBusProxy::EmitLocked(const std::string& name, const Variant& value) {
  Connection conn;
  std::string interface;
  std::string path;
  {
    std::lock_guard lock(stateMutex_);
    if (core_ == nullptr) return;
    conn = conn_;
    // A property that no interface declares is announced on the service's own interface.
    const auto declared = propertyInterfaces_.find(name);
    interface = declared != propertyInterfaces_.end() ? declared->second : interface_;
    path = path_;
  }
  // The last argument, the list of invalidated properties, is empty because the new value itself
  // is sent.
  auto st =
      conn.EmitSignal(path, kPropertiesInterface, "PropertiesChanged",
                      MakeTuple(interface, VariantMap{{name, value}}, std::vector<std::string>{}));
  if (!st) {
    KLOG_ERROR("Failed to emit prop changed: name={},value={},err={}", name, value.Print(),
               st.error().Text());
  }
}

// Compares, stores and announces under one lock. Setting "on" twice sends one signal, because the
// second call finds the field equal and returns.
template <typename T>
void DBusProxy::SetProp(T& field, const std::string& name, T value) {
  std::lock_guard lock(propMutex_);
  if (field == value) {
    if constexpr (std::is_same_v<T, VariantMap>) KLOG_DEBUG("skip send change message!!!");
    return;
  }
  // The signal is built from field, since value has been moved from by then.
  field = std::move(value);
  EmitLocked(name, ToVariant(field));
}

void DBusProxy::SetBoolProp(bool& field, const std::string& name, bool value) {
  SetProp(field, name, value);
}

void DBusProxy::SetInt64Prop(std::int64_t& field, const std::string& name, std::int64_t value) {
  SetProp(field, name, value);
}

void DBusProxy::SetStrProp(std::string& field, const std::string& name, const std::string& value) {
  SetProp(field, name, value);
}

void DBusProxy::SetMapProp(VariantMap& field, const std::string& name, const VariantMap& value) {
  SetProp(field, name, value);
}

// Returns a failure to the caller as well as logging it, unlike the property signals. The values
// travel as a single argument: two values arrive as one array of two elements, none as an empty
// array.
Status DBusProxy::SignalEmit(const std::string& name, const std::vector<Variant>& values) {
  Connection conn;
  std::string interface;
  std::string path;
  bool exported;
  {
    std::lock_guard lock(stateMutex_);
    exported = core_ != nullptr;
    conn = conn_;
    interface = interface_;
    path = path_;
  }
  const std::string fullName = interface + "." + name;
  KLOG_INFO("SignalEmit name={}", fullName);
  // Peers read every signal of this system as one array of variants, whatever the declaration.
  Status st = exported ? conn.EmitSignal(path, interface, name, MakeTuple(values))
                       : Fail("the object is not exported");
  if (!st) {
    KLOG_ERROR("The signal:[{}] failed to emited value:[{}]", fullName, ToVariant(values).Print());
  }
  return st;
}

WrapError DBusProxy::NewError(std::string_view method, const Error& err) const {
  std::lock_guard lock(stateMutex_);
  // For interface "a.b" and method "Start" the error name is "a.b.Start". Unexport leaves
  // interface_ set, so calls still running then can build their errors.
  return WrapError(DBusError{interface_ + "." + std::string(method), err.Text()});
}

// Each call must be paired with exactly one CallEnded; a missing one would leave Unexport waiting
// for good.
void DBusProxy::CallStarted() {
  std::lock_guard lock(callsMutex_);
  ++runningCalls_;
}

void DBusProxy::CallEnded() {
  std::lock_guard lock(callsMutex_);
  // Notified with the mutex held, so the waiting Unexport cannot go on, and the proxy cannot be
  // destroyed, before this thread has finished with the condition variable.
  if (--runningCalls_ == 0) callsDone_.notify_all();
}

// Stops new calls first, waits for the running ones, then gives up the name. A repeated call finds
// the state already taken and skips each step. It must not run inside one of the service's own
// method calls, which would then wait for itself to end.
void DBusProxy::Unexport() {
  Connection registeredOn;
  std::vector<unsigned> ids;
  std::string busName;
  std::shared_ptr<CallMonitor> monitor;
  std::shared_ptr<Registration> registration;
  unsigned filterId = 0;
  {
    // Everything is moved out under one lock, so two concurrent calls cannot undo the same step
    // twice, and the blocking work below runs without stateMutex_.
    std::lock_guard lock(stateMutex_);
    registration.swap(registration_);
    filterId = std::exchange(filterId_, 0);
    registeredOn = std::move(registeredOn_);
    registeredOn_ = Connection();
    ids.swap(registrationIds_);
    busName.swap(busName_);
    monitor.swap(monitor_);
    core_ = nullptr;
    conn_ = Connection();
  }
  if (registration) {
    // A read running on the I/O thread ends before this returns; none starts after.
    std::lock_guard lock(registration->liveMutex);
    registration->live = false;
  }
  // GDBus may still be running the filter when this returns. The cleared live flag makes such a
  // run pass its message on.
  if (filterId != 0) g_dbus_connection_remove_filter(registeredOn.get(), filterId);
  if (!ids.empty()) {
    BusThread::Instance().Invoke([&] {
      for (unsigned id : ids) g_dbus_connection_unregister_object(registeredOn.get(), id);
    });
  }
  {
    std::unique_lock lock(callsMutex_);
    // Waits only after the filter and the objects are gone; earlier, a new call could raise the
    // count again after it had reached zero.
    callsDone_.wait(lock, [&] { return runningCalls_ == 0; });
  }
  // The name is empty when SetupDBus never obtained it. On a closed connection there is nobody to
  // ask, so the request is skipped.
  if (!busName.empty() && !registeredOn.IsClosed()) {
    (void)registeredOn.CallTyped<std::uint32_t>(BusDaemon(), "ReleaseName", busName);
  }
  if (monitor) monitor->Stop();
}

}  // namespace korvel::dbus
