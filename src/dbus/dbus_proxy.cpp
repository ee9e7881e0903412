#include "dbus/dbus_proxy.h"

#include <fmt/format.h>

#include <exception>
#include <map>

#include "common/log.h"
#include "dbus/bus_thread.h"
#include "dbus/call_monitor.h"
#include "dbus/object_export.h"
#include "dbus/workers.h"

namespace korvel::dbus {

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr guint32 kNameDoNotQueue = 4;
constexpr guint32 kNamePrimaryOwner = 1;

}  // namespace

// What GDBus holds for the interfaces of an exported object (the service's, its further ones,
// Properties and Introspectable); shared with running calls.
struct DBusProxy::Registration {
  struct Members {
    std::map<std::string, MethodSpec, std::less<>> methods;
    std::vector<PropertySpec> properties;
    std::map<std::string, std::size_t, std::less<>> propertyIndex;
  };
  DBusProxy* proxy;
  std::string xml;
  std::map<std::string, Members, std::less<>> interfaces;

  void Add(const std::string& name, std::vector<MethodSpec> methods,
           std::vector<PropertySpec> properties) {
    Members& members = interfaces[name];
    for (MethodSpec& m : methods) members.methods.emplace(m.name, std::move(m));
    for (PropertySpec& p : properties) {
      members.propertyIndex.emplace(p.name, members.properties.size());
      members.properties.push_back(std::move(p));
    }
  }

  static Registration& From(gpointer data) {
    return **static_cast<std::shared_ptr<Registration>*>(data);
  }
  static std::shared_ptr<Registration> Share(gpointer data) {
    return *static_cast<std::shared_ptr<Registration>*>(data);
  }

  // Bus thread: hands the call to a worker of its own, which answers it.
  static void OnMethod(GDBusConnection*, const char* sender, const char*, const char* interface,
                       const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer data) {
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
    reg->proxy->CallStarted();
    AnswerOnWorker(interface, *spec, MethodCall{sender ? sender : "", Variant::Borrow(params)},
                   invocation, [reg] { reg->proxy->CallEnded(); });
  }

  // Bus thread: property reads only take the property lock for a copy, so they are answered
  // here without a worker.
  static void OnProperties(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                           gpointer data) {
    Registration& reg = From(data);
    Variant iface(g_variant_get_child_value(params, 0));
    const auto members = reg.interfaces.find(VariantCodec<std::string>::From(iface.get()));
    if (members == reg.interfaces.end()) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownInterface", "no such interface");
      return;
    }
    const Members& own = members->second;
    if (g_strcmp0(method, "GetAll") == 0) {
      VariantMap all;
      {
        std::lock_guard lock(reg.proxy->propMutex_);
        for (const PropertySpec& p : own.properties) all.emplace(p.name, p.get());
      }
      g_dbus_method_invocation_return_value(invocation, MakeTuple(all).get());
      return;
    }
    Variant nameValue(g_variant_get_child_value(params, 1));
    auto it = own.propertyIndex.find(g_variant_get_string(nameValue.get(), nullptr));
    if (it == own.propertyIndex.end()) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Properties.Error.PropertyNotFound", "no such property");
      return;
    }
    if (g_strcmp0(method, "Set") == 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Properties.Error.ReadOnly", "property is read-only");
      return;
    }
    Variant value;
    {
      std::lock_guard lock(reg.proxy->propMutex_);
      value = own.properties[it->second].get();
    }
    g_dbus_method_invocation_return_value(invocation, MakeTuple(value).get());
  }

  static void OnIntrospect(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    g_dbus_method_invocation_return_value(invocation, MakeTuple(From(data).xml).get());
  }
};

DBusProxy::DBusProxy() = default;

DBusProxy::~DBusProxy() { Unexport(); }

Status DBusProxy::SetupDBus(const Connection& conn, DBusCore& core) {
  if (!conn) return Fail("no bus connection");
  const std::string interface = core.GetDBusInterface();
  const std::string path = core.GetDBusPath();
  const std::string busName = core.GetDBusName();

  auto reg = std::make_shared<Registration>();
  reg->proxy = this;
  ServiceSpec spec = core.MakeDBusSpec();
  reg->xml = IntrospectionXml(busName, interface, spec);
  std::map<std::string, std::string> propertyInterfaces;
  std::vector<std::string> methodInterfaces = {interface};
  for (InterfaceSpec& more : spec.moreInterfaces) {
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
  std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> nodeOwner(
      node, g_dbus_node_info_unref);

  {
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
    BusThread::Instance().Invoke([&] {
      id = g_dbus_connection_register_object(
          conn.get(), path.c_str(), g_dbus_node_info_lookup_interface(node, name), vtable,
          new std::shared_ptr<Registration>(reg),
          [](gpointer data) { delete static_cast<std::shared_ptr<Registration>*>(data); },
          OutPtr(err));
    });
    if (id == 0) return Fail(GErrorText(err.get()));
    std::lock_guard lock(stateMutex_);
    registrationIds_.push_back(id);
  }

  auto reply = conn.CallTyped<std::uint32_t>(BusDaemon(), "RequestName", busName, kNameDoNotQueue);
  if (!reply || *reply != kNamePrimaryOwner) {
    if (!reply) KLOG_WARN("RequestName {} failed: {}", busName, reply.error().Text());
    return Fail(fmt::format("name '{}' has exists", busName));
  }

  {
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
  std::lock_guard lock(propMutex_);
  EmitLocked(name, value);
}

void DBusProxy::EmitLocked(const std::string& name, const Variant& value) {
  Connection conn;
  std::string interface;
  std::string path;
  {
    std::lock_guard lock(stateMutex_);
    if (core_ == nullptr) return;
    conn = conn_;
    const auto declared = propertyInterfaces_.find(name);
    interface = declared != propertyInterfaces_.end() ? declared->second : interface_;
    path = path_;
  }
  auto st =
      conn.EmitSignal(path, kPropertiesInterface, "PropertiesChanged",
                      MakeTuple(interface, VariantMap{{name, value}}, std::vector<std::string>{}));
  if (!st) {
    KLOG_ERROR("Failed to emit prop changed: name={},value={},err={}", name, value.Print(),
               st.error().Text());
  }
}

template <typename T>
void DBusProxy::SetProp(T& field, const std::string& name, T value) {
  std::lock_guard lock(propMutex_);
  if (field == value) {
    if constexpr (std::is_same_v<T, VariantMap>) KLOG_DEBUG("skip send change message!!!");
    return;
  }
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
  return WrapError(DBusError{interface_ + "." + std::string(method), err.Text()});
}

void DBusProxy::CallStarted() {
  std::lock_guard lock(callsMutex_);
  ++runningCalls_;
}

void DBusProxy::CallEnded() {
  std::lock_guard lock(callsMutex_);
  if (--runningCalls_ == 0) callsDone_.notify_all();
}

void DBusProxy::Unexport() {
  Connection registeredOn;
  std::vector<unsigned> ids;
  std::string busName;
  std::shared_ptr<CallMonitor> monitor;
  {
    std::lock_guard lock(stateMutex_);
    registeredOn = std::move(registeredOn_);
    registeredOn_ = Connection();
    ids.swap(registrationIds_);
    busName.swap(busName_);
    monitor.swap(monitor_);
    core_ = nullptr;
    conn_ = Connection();
  }
  if (!ids.empty()) {
    BusThread::Instance().Invoke([&] {
      for (unsigned id : ids) g_dbus_connection_unregister_object(registeredOn.get(), id);
    });
  }
  {
    std::unique_lock lock(callsMutex_);
    callsDone_.wait(lock, [&] { return runningCalls_ == 0; });
  }
  if (!busName.empty() && !registeredOn.IsClosed()) {
    (void)registeredOn.CallTyped<std::uint32_t>(BusDaemon(), "ReleaseName", busName);
  }
  if (monitor) monitor->Stop();
}

}  // namespace korvel::dbus
